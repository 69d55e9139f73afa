/*
 * Checks the cleanup that deletes two retired folders from a data directory. Each test lays out
 * folders, files or links under a temporary directory, runs the cleanup, then compares the
 * returned paths or error with what is left on disk. Most tests pass the directory in directly,
 * and the last one lets a shell supply it.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "fakes/fake_shell.hpp"
#include "python_components/retired_memory_ai.hpp"
#include "storage/storage_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::OrvaneError;
using orvane::python_components::remove_retired_memory_ai_data;
using orvane::python_components::remove_retired_memory_ai_data_in_dir;

// component() and store() are the two candidates, in the order the cleanup handles them. SetUp
// creates just the data directory, so each test starts with neither present.
class RetiredMemoryAiTest : public ::testing::Test {
 protected:
  fs::path data() const { return dir.path() / "data"; }
  fs::path component() const { return data() / "runtimes" / "python" / "components" / "memory-ai"; }
  fs::path store() const { return data() / "memory-ai"; }
  // The nested file keeps the folder from being empty, so a removal that is not recursive would
  // fail.
  static void folder_with_file(const fs::path& path) {
    fs::create_directories(path / "sub");
    std::ofstream(path / "sub" / "f.txt") << "x";
  }
  void SetUp() override { fs::create_directories(data()); }

  orvane::storage::testing::TempDir dir;
};

// Having nothing to remove is a success with an empty list, both before the folders exist and on a
// second run. The parent of the component folder stays.
TEST_F(RetiredMemoryAiTest, RemovesBothFoldersInCandidateOrderOnce) {
  EXPECT_TRUE(remove_retired_memory_ai_data_in_dir(data())->empty());
  folder_with_file(component());
  folder_with_file(store());
  auto removed = remove_retired_memory_ai_data_in_dir(data());
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_EQ(*removed, (std::vector<fs::path>{component(), store()}));
  EXPECT_FALSE(fs::exists(component()));
  EXPECT_FALSE(fs::exists(store()));
  EXPECT_TRUE(fs::exists(data() / "runtimes" / "python" / "components"));
  EXPECT_TRUE(remove_retired_memory_ai_data_in_dir(data())->empty());
}

// The cleanup is not all or nothing: the component folder is already gone when the plain file at
// the second path causes the error, and it is not put back.
TEST_F(RetiredMemoryAiTest, APlainFileFailsAfterTheFolderBeforeIt) {
  folder_with_file(component());
  std::ofstream(store()) << "not a folder";
  auto removed = remove_retired_memory_ai_data_in_dir(data());
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind(), OrvaneError::Kind::Io);
  EXPECT_TRUE(removed.error().display().starts_with("IO 错误: ")) << removed.error().display();
  EXPECT_FALSE(fs::exists(component()));
  EXPECT_TRUE(fs::is_regular_file(store()));
}

TEST_F(RetiredMemoryAiTest, LinksAreRemovedThemselvesAndNeverFollowed) {
  auto elsewhere = dir.path() / "elsewhere";
  folder_with_file(elsewhere);
  fs::create_directory_symlink(elsewhere, store());
  auto removed = remove_retired_memory_ai_data_in_dir(data());
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_EQ(*removed, std::vector<fs::path>{store()});
  // symlink_status looks at the link itself, where a plain exists would follow it to its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(store())));
  EXPECT_TRUE(fs::exists(elsewhere / "sub" / "f.txt"));

  fs::create_directory_symlink(dir.path() / "nothing", store());
  EXPECT_TRUE(remove_retired_memory_ai_data_in_dir(data())->empty()) << "a dangling link counts as absent";
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(store())));
  // The dangling link was left in place, and it has to go before a real folder can be created at
  // the same path below.
  fs::remove(store());

  // A link on the way to a candidate would lead the removal outside.
  folder_with_file(elsewhere / "python" / "components" / "memory-ai");
  // With runtimes linked to elsewhere, component() resolves to the folder just made outside the
  // data directory. The cleanup has to refuse the path, since deleting there would destroy that
  // folder.
  fs::create_directory_symlink(elsewhere, data() / "runtimes");
  folder_with_file(store());
  removed = remove_retired_memory_ai_data_in_dir(data());
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind(), OrvaneError::Kind::SecurityViolation);
  EXPECT_EQ(removed.error().detail(), "retired_memory_ai_cleanup_path_rejected");
  EXPECT_TRUE(fs::exists(elsewhere / "python" / "components" / "memory-ai" / "sub" / "f.txt"));
}

TEST_F(RetiredMemoryAiTest, TheShellGivesTheDataDirectory) {
  orvane::testing::FakeShell shell;
  shell.data_dir = data();
  folder_with_file(store());
  EXPECT_EQ(remove_retired_memory_ai_data(shell)->size(), 1u);
  // An empty data_dir makes the shell's lookup fail, and that comes back as an error rather than
  // as an empty list of removals.
  shell.data_dir.clear();
  auto unresolved = remove_retired_memory_ai_data(shell);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().display(), "无法获取 Python 组件目录: no data dir");
}

}  // namespace

// The path gate on real folders and links: what it admits, what it refuses,
// and the path it hands back in place of the one asked about.
#include <gtest/gtest.h>

#include <fstream>

#include "project_context/project_context_manager.hpp"
#include "storage/storage_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::project_context::ProjectContextManager;

class PathGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Answers are compared as resolved paths, so the base is resolved first. A temporary folder
    // reached through a link would otherwise make the expected strings differ.
    base = fs::canonical(tmp.path());
    fs::create_directories(base / "p" / "proj" / "src");
    // Its path begins with the text of proj's path, so a plain string prefix test would wrongly
    // admit it.
    fs::create_directories(base / "p" / "proj2");
    fs::create_directories(base / "outside");
    std::ofstream(base / "outside" / "secret.txt") << "s";
    std::ofstream(base / "p" / "proj" / "file.txt") << "f";
    ASSERT_TRUE(gate.add_project((base / "p" / "proj").string()));
  }
  // Turns an answer into one string for the tables. Each refusal is also held to the same kind and
  // text, so a caller cannot learn from it whether the path was missing or lay outside.
  std::string authorized(const fs::path& path) {
    auto answer = gate.authorize_path(path);
    if (!answer) {
      EXPECT_EQ(answer.error().kind(), orvane::OrvaneError::Kind::SecurityViolation);
      EXPECT_EQ(answer.error().detail(), "路径不在已添加的本地项目内");
      return "refused";
    }
    return answer->string();
  }

  orvane::storage::testing::TempDir tmp;
  fs::path base;
  ProjectContextManager gate;
};

TEST_F(PathGateTest, AdmitsTheRootAndWhatLiesInsideItOnly) {
  auto proj = base / "p" / "proj";
  fs::create_symlink(base / "outside", proj / "out-link");
  fs::create_symlink(base / "outside" / "secret.txt", proj / "secret-link");
  // The target does not exist, so the link cannot be resolved as a file. Its name lies inside the
  // project, yet writing through it would create a file outside.
  fs::create_symlink(base / "outside" / "new.txt", proj / "dangling");
  fs::create_symlink(proj / "src", base / "outside" / "in-link");
  struct Case {
    fs::path asked;
    std::string answer;
  };
  // An existing path is resolved and must land in the root. A name that does not exist yet is
  // admitted when its folder exists and resolves inside, so outside/in-link/x.txt comes back as
  // proj/src/x.txt. A missing folder is refused even where the text alone, as in missing/.., would
  // lead back to the project.
  const Case cases[] = {
      {proj, proj.string()},
      {proj / "src" / ".." / "file.txt", (proj / "file.txt").string()},
      {base / "p" / "proj2", "refused"},
      {base / "p" / "proj2" / "new.txt", "refused"},
      {proj / "out-link", "refused"},
      {proj / "out-link" / "secret.txt", "refused"},
      {proj / "secret-link", "refused"},
      {proj / "out-link" / "new.txt", "refused"},
      {base / "outside" / "in-link" / "x.txt", (proj / "src" / "x.txt").string()},
      {proj / "src" / "new.txt", (proj / "src" / "new.txt").string()},
      {proj / "missing" / "new.txt", "refused"},
      {proj / "dangling", "refused"},
      {proj / "missing" / "..", "refused"},
      {proj / "missing" / ".", "refused"},
      {"relative-name.txt", "refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(authorized(c.asked), c.answer) << c.asked;
}

TEST_F(PathGateTest, AddingChecksTheFolderAndKeepsOneRootPerFolder) {
  // src/.. resolves to the folder SetUp already added, so the call succeeds, reports the resolved
  // root and adds nothing. The link below resolves the same way, which keeps the count at 1.
  auto again = gate.add_project((base / "p" / "proj" / "src" / "..").string());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->name, "proj");
  EXPECT_EQ(again->root_path, (base / "p" / "proj").string());
  EXPECT_FALSE(again->newly_added);
  fs::create_symlink(base / "p" / "proj", base / "alias");
  ASSERT_TRUE(gate.add_project((base / "alias").string()));
  EXPECT_EQ(gate.project_count(), 1u);

  auto file = gate.add_project((base / "p" / "proj" / "file.txt").string());
  ASSERT_FALSE(file);
  // A path that exists but is not a folder is invalid input, while a missing one keeps the file
  // system's own error code.
  EXPECT_EQ(file.error().kind(), orvane::OrvaneError::Kind::InvalidInput);
  EXPECT_EQ(file.error().detail(), "请选择一个本地项目文件夹");
  auto missing = gate.add_project((base / "nothing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().io_code(), std::errc::no_such_file_or_directory);

  // Access ends with the removal: the file still exists, but no root covers it any more.
  gate.remove_project((base / "p" / "proj").string());
  EXPECT_EQ(gate.project_count(), 0u);
  EXPECT_EQ(authorized(base / "p" / "proj" / "file.txt"), "refused");
}

TEST_F(PathGateTest, TheFileSystemRootIsALocalProjectThatAdmitsEverything) {
  ProjectContextManager fresh;
  auto root = fresh.add_project("/");
  ASSERT_TRUE(root);
  // "/" has no last segment to take a name from, so the project gets this fixed name instead.
  EXPECT_EQ(root->name, "本地项目");
  EXPECT_TRUE(fresh.authorize_path(base / "outside" / "secret.txt"));
}

}  // namespace

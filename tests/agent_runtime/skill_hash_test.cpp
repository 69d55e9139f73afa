// Skill folder fingerprints against golden values from
// fixtures/skill_fingerprint.py, and the limits a skill folder must keep.
#include <gtest/gtest.h>

#include <fstream>

#include "agent_runtime/service.hpp"
#include "platform_node_runtime/tar_builder.hpp"

namespace orvane::agent_runtime::service {
namespace {

namespace fs = std::filesystem;

// Builds a small skill folder in a temporary directory and checks what hash_skill_directory makes
// of it. Tests change the folder through write() and then call hash(), which expects success, or
// error(), which expects a refusal and returns its detail text. The folder is the only state the
// steps of a test share, so a test that needs a fresh one removes skill() first.
class SkillHashTest : public ::testing::Test {
 protected:
  fs::path write(const std::string& relative, const std::string& content) {
    auto path = skill() / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  fs::path skill() const { return dir_.path() / "skill"; }
  // A bare call with the result dropped is still a check, because a refusal fails the test here.
  std::string hash() {
    auto result = hash_skill_directory(skill());
    EXPECT_TRUE(result) << result.error().display();
    return result.value_or("");
  }
  std::string error() {
    auto result = hash_skill_directory(skill());
    EXPECT_FALSE(result);
    return result ? "" : result.error().detail();
  }

  platform_node_runtime::testing::TempDir dir_;
};

TEST_F(SkillHashTest, MatchesTheIndependentScript) {
  write("SKILL.md", "# Demo\n\nDoes one thing.\n");
  EXPECT_EQ(hash(), "2aa3104a80d5ca77b78338a918e8bcf500e2fbdc4e77e78ab643ef4aa0664e3e");

  fs::remove_all(skill());
  write("SKILL.md", "# Order\n");
  // These names pin the order of entries: compared as plain strings "a-b" comes before "a/x",
  // since '-' sorts below '/', while compared part by part "a" comes before "a-b".
  write("a/x", "inside a");
  write("a-b", "beside a");
  const std::string ordered = "6582544debb823e05b9b38c5fc032e5517e1db63461a6024ba5e216be9c13196";
  EXPECT_EQ(hash(), ordered);
  // Folders without files leave the hash as it was.
  fs::create_directories(skill() / "empty" / "deeper");
  EXPECT_EQ(hash(), ordered);
  // Through a linked folder path: the root is resolved first.
  fs::create_directory_symlink(skill(), dir_.path() / "alias");
  EXPECT_EQ(hash_skill_directory(dir_.path() / "alias").value_or(""), ordered);
  fs::rename(skill() / "a-b", skill() / "a-c");
  EXPECT_NE(hash(), ordered);
}

TEST_F(SkillHashTest, FileCountAndSizeLimits) {
  write("SKILL.md", "");
  // SKILL.md and f/1 to f/511 make exactly 512 files, which still pass; f/512 is the 513th.
  for (int i = 1; i < 512; ++i) write("f/" + std::to_string(i), "");
  hash();
  write("f/512", "");
  EXPECT_EQ(error(), "selected Skill exceeds the file count limit");

  fs::remove_all(skill());
  // 20,971,519 bytes plus the one in z reach the limit exactly and pass; a second byte in z goes
  // over it.
  write("SKILL.md", std::string(20'971'520 - 1, 'x'));
  write("z", "y");
  hash();
  write("z", "yy");
  EXPECT_EQ(error(), "selected Skill exceeds the size limit");
}

TEST_F(SkillHashTest, RefusesMissingSkillFileAndSymbolicLinks) {
  fs::create_directories(skill());
  EXPECT_EQ(error(), "selected Skill has no SKILL.md: " + skill().string());

  write("real.md", "# real\n");
  fs::create_symlink(skill() / "real.md", skill() / "SKILL.md");
  // This message names the link under the resolved root, while the one for a missing SKILL.md
  // keeps the path as it was given.
  EXPECT_EQ(error(), "selected Skill contains a symbolic link: " + (fs::canonical(skill()) / "SKILL.md").string());

  fs::remove(skill() / "SKILL.md");
  write("SKILL.md", "# ok\n");
  fs::create_directories(skill() / "sub");
  // The link points at its own parent, so a walk that followed it would go round in a circle.
  fs::create_directory_symlink(skill() / "sub", skill() / "sub" / "loop");
  auto linked = hash_skill_directory(skill());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), OrvaneError::Kind::SecurityViolation);
  EXPECT_EQ(linked.error().detail(),
            "selected Skill contains a symbolic link: " + (fs::canonical(skill()) / "sub" / "loop").string());
}

}  // namespace
}  // namespace orvane::agent_runtime::service

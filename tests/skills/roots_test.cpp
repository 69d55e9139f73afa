// The skill roots, the Office skill folders and the scope folders, over real
// home, data and resource folders.
#include <gtest/gtest.h>

#include "fakes/fake_shell.hpp"
#include "skills/authoring.hpp"
#include "skills/roots.hpp"
#include "skills/skill_test_support.hpp"
#include "storage/storage_test_support.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::testing::ScopedEnv;
using orvane::skills::testing::skill_text;
using orvane::skills::testing::write_file;
using Paths = std::vector<fs::path>;

// Points the home, resource and data folders into one temporary folder, so the tests never depend
// on the skills of the machine they run on.
class SkillRootsTest : public ::testing::Test {
 protected:
  void SetUp() override { shell.data_dir = dir.path() / "data"; }
  fs::path home() const { return dir.path() / "home"; }
  fs::path res() const { return dir.path() / "res"; }

  orvane::storage::testing::TempDir dir;
  orvane::testing::FakeShell shell;
  // This initialiser and the next call home() and res(), which read dir, so dir has to be declared
  // above them.
  ScopedEnv home_env{"HOME", home().string()};
  ScopedEnv res_env{"ORVANE_RESOURCE_DIR", res().string()};
};

TEST_F(SkillRootsTest, RootsComeInOrderWhetherOrNotTheyExist) {
  fs::create_directories(res() / "office-skills");
  EXPECT_EQ(orvane::skills::skill_dirs(shell),
            (Paths{res() / "office-skills", home() / ".orvane" / "skills", shell.data_dir / "skills"}));
  // With the first location gone the nested resources folder is returned, although it does not
  // exist either; the caller must expect roots that are not there.
  fs::remove_all(res() / "office-skills");
  EXPECT_EQ(orvane::skills::skill_dirs(shell).front(), res() / "resources" / "office-skills");

  // Without a home and a data folder those two roots drop out, rather than turning into relative
  // paths. A scope has nowhere to live without the data folder, so building its context fails.
  ScopedEnv no_home{"HOME", std::nullopt};
  shell.data_dir.clear();
  EXPECT_EQ(orvane::skills::skill_dirs(shell), (Paths{res() / "resources" / "office-skills"}));
  auto context = orvane::skills::scoped_skill_tool_context(shell, "__local__", "default");
  ASSERT_FALSE(context);
  EXPECT_EQ(context.error(), "技能目录不可用: no data dir");
}

TEST_F(SkillRootsTest, TheScopeNamesItsFoldersByHashesOfTheIds) {
  auto context = orvane::skills::scoped_skill_tool_context(shell, "__local__", "default");
  ASSERT_TRUE(context) << context.error();
  // The hashes are written out instead of computed with scope_hash, so a change to the hash fails
  // here; such a change would leave existing profiles in folders that are no longer found.
  fs::path base = shell.data_dir / "memory-profiles" / "0cb73d4875ea31713fc45f40" / "37a8eec1ce19687d132fe290";
  EXPECT_EQ(context->managed_skills_dir, base / "skills");
  EXPECT_EQ(context->review_dir, base / "skill-review");
  // The profile's folder is added after the general roots, which lets its skills win where the
  // later root decides.
  EXPECT_EQ(context->skill_roots.back(), context->managed_skills_dir);
  EXPECT_EQ(context->skill_roots.size(), orvane::skills::skill_dirs(shell).size() + 1);
  EXPECT_EQ(orvane::skills::scope_hash("").size(), 24u);
  EXPECT_FALSE(fs::exists(base));
}

TEST_F(SkillRootsTest, OfficeSkillPathsNeedAllFourSkillFiles) {
  for (const char* name : {"docx", "xlsx", "pdf"}) write_file(res() / "office-skills" / name / "SKILL.md", skill_text(name));
  // The folder alone is not enough: without a SKILL.md inside, pptx still counts as missing.
  fs::create_directories(res() / "office-skills" / "pptx");
  auto missing = orvane::skills::bundled_office_skill_paths();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Office Skill 缺失: pptx");
  write_file(res() / "office-skills" / "pptx" / "SKILL.md", skill_text("pptx"));
  auto paths = orvane::skills::bundled_office_skill_paths();
  ASSERT_TRUE(paths) << paths.error();
  // The returned paths are resolved, so the expected ones must be too, in case the temporary
  // folder is reached through a link.
  fs::path real = fs::canonical(res() / "office-skills");
  // The order is fixed as docx, xlsx, pptx, pdf, whatever order the folders were made in.
  EXPECT_EQ(*paths, (Paths{real / "docx", real / "xlsx", real / "pptx", real / "pdf"}));
}

TEST(SkillFolderNameTest, KeepsLettersOfEveryScriptAndCollapsesSeparators) {
  struct Case {
    const char* in;
    const char* out;
  };
  // In "a - ! - b" the exclamation mark vanishes and the separators around it merge, which gives
  // a-b. Dots and slashes vanish without a hyphen, while tabs and line breaks separate. The Ü
  // keeps its case, unlike the M of My_Skill. When nothing is left the name is "skill", where
  // safe_folder would fail.
  const Case cases[] = {
      {"数据分析", "数据分析"},      {"!!!", "skill"},           {"  My_Skill -- v2 ", "my-skill-v2"},
      {"a - ! - b", "a-b"},          {"Ünïcode Ⅻ ²", "Ünïcode-Ⅻ-²"}, {"x.y/z", "xyz"},
      {"tab\there\nnow", "tab-here-now"}, {"", "skill"},         {"-_-", "skill"},
  };
  for (const auto& c : cases) EXPECT_EQ(orvane::skills::sanitize_skill_folder_name(c.in), c.out) << c.in;
  // The name is cut to 64 characters, so the last six letters and the " b" are lost.
  EXPECT_EQ(orvane::skills::sanitize_skill_folder_name(std::string(70, 'a') + " b"), std::string(64, 'a'));
  EXPECT_EQ(orvane::skills::normalize_optional_text("  a\r\nb\rc  ", 100), "a\nb\nc");
  // The limit counts characters and not bytes: two characters are kept here, which take six bytes
  // in UTF-8.
  EXPECT_EQ(orvane::skills::normalize_optional_text(" 数据分析 ", 2), "数据");
}

}  // namespace

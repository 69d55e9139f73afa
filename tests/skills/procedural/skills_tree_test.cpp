/*
 * Checks the exchange of whole skill trees, where a root holds a skills folder with one subfolder
 * per skill. Export copies the skills that a profile can see into a new tree, and import turns
 * each folder of a tree into a pending candidate that changes the profile only once it is
 * approved. Both are expected to work as a whole or not at all, so the tests look for leftovers
 * after each refusal as well as for the error text. The review fixture supplies the context and
 * the folders that both directions work on.
 */
#include <gtest/gtest.h>

#include "skills/procedural/candidates.hpp"
#include "skills/procedural/decisions.hpp"
#include "skills/procedural/names.hpp"
#include "skills/procedural/skills_tree.hpp"
#include "skills/review_fixture.hpp"

namespace orvane::skills::procedural {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::skill_text;
using testing::write_file;

class SkillsTreeTest : public testing::ReviewFixture {
 protected:
  // The root of the tree, which is what export and import are given; the skills themselves lie one
  // level down in skills.
  fs::path out() const { return root_ / "hermes"; }
  // Counts regular files at any depth. With the error code, a folder that does not exist gives the
  // end iterator, so the count is 0 and nothing is thrown.
  static std::size_t files_below(const fs::path& folder) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); ++it)
      n += it->is_regular_file() ? 1 : 0;
    return n;
  }
  // Lists dot names directly in the folder, where a stopped export could leave working files. A
  // folder that was never created also gives an empty list.
  static std::vector<std::string> hidden(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
      if (e.path().filename().string().starts_with(".")) names.push_back(e.path().filename().string());
    return names;
  }
};

TEST_F(SkillsTreeTest, ExportWritesEveryVisibleSkillOnceAndNeverOverwrites) {
  managed_skill("数据分析", "数据分析", {{"references/a.md", "A"}});
  write_file(base() / "shared" / "SKILL.md", skill_text("shared"));
  write_file(base() / "shared" / "LICENSE", "not a skill file");
  auto exported = export_skills_tree(context_, out());
  ASSERT_OK(exported);
  // The count is of skills, not files: one from the profile and one shared. The sidecar and
  // LICENSE are left behind because they are not part of a skill's content.
  EXPECT_EQ(*exported, 2u);
  EXPECT_EQ(read_file(out() / "skills" / "数据分析" / "references" / "a.md"), "A");
  EXPECT_FALSE(fs::exists(out() / "skills" / "数据分析" / ".orvane-skill.json"));
  EXPECT_FALSE(fs::exists(out() / "skills" / "shared" / "LICENSE"));

  auto again = export_skills_tree(context_, out());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Hermes 导出目标已包含 skills 目录；拒绝覆盖。");
  EXPECT_TRUE(hidden(out()).empty());

  // One folder name outside the format stops the whole export, even though the other two skills
  // are fine. A fresh target is used so that the refusal to overwrite cannot come first.
  managed_skill("Bad_Name", "bad");
  auto refused = export_skills_tree(context_, root_ / "second");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Skill 目录名不符合 Hermes 安全格式：Bad_Name");
  EXPECT_FALSE(fs::exists(root_ / "second" / "skills"));
  EXPECT_TRUE(hidden(root_ / "second").empty());
}

TEST_F(SkillsTreeTest, ImportProposesEachSkillOnceAndRefusesToOverwrite) {
  write_file(out() / "skills" / "alpha" / "SKILL.md", skill_text("Alpha"));
  write_file(out() / "skills" / "数据分析" / "SKILL.md", skill_text("数据分析"));
  write_file(out() / "skills" / "数据分析" / "scripts" / "run.sh", "echo");

  auto first = import_skills_tree(context_, out());
  ASSERT_OK(first);
  ASSERT_EQ(first->size(), 2u);
  const auto& alpha = (*first)[0];
  EXPECT_EQ(alpha.skill_folder, "alpha");
  EXPECT_EQ(alpha.skill_name, "Alpha");
  EXPECT_EQ(alpha.status, SkillCandidateStatus::Pending);
  EXPECT_EQ(alpha.origin, SkillOrigin::ExternalInstalled);
  EXPECT_EQ(alpha.source.actor, "user_import");
  // The key joins the folder and the content's revision, so importing an unchanged folder again
  // leads back to the same candidate.
  EXPECT_EQ(alpha.idempotency_key, "hermes-import-alpha-" + *alpha.proposed_revision);
  EXPECT_TRUE(fs::exists(audit_path(review(), alpha.id, "proposal")));

  std::size_t files = files_below(review());
  auto second = import_skills_tree(context_, out());
  ASSERT_OK(second);
  EXPECT_EQ((*second)[0].id, alpha.id);
  EXPECT_EQ((*second)[1].id, (*first)[1].id);
  // The ids alone would not show a stray record; an equal file count proves that the second import
  // wrote no new file.
  EXPECT_EQ(files_below(review()), files);

  // Approval puts alpha into the profile, and from then on the same tree is refused, although its
  // other skill is still only proposed.
  ASSERT_OK(approve_skill_candidate(context_, alpha.id));
  auto third = import_skills_tree(context_, out());
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), "导入 Skill 已存在，拒绝覆盖：alpha");
}

TEST_F(SkillsTreeTest, ImportRefusesATreeWithAnythingButCleanSkillFolders) {
  struct Case {
    std::function<void(const fs::path&)> make;
    std::string error;
  };
  // Each entry adds one fault to an otherwise good tree: a loose file, a link in place of a
  // folder, an unsafe name, a file outside the layout and a SKILL.md without front matter.
  const Case cases[] = {
      {[](const fs::path& t) { write_file(t / "stray.md", "x"); }, "Hermes skills 目录只能包含真实 Skill 子目录。"},
      {[](const fs::path& t) { fs::create_directory_symlink(t / "..", t / "link"); },
       "Hermes skills 目录只能包含真实 Skill 子目录。"},
      {[](const fs::path& t) { write_file(t / "My_Skill" / "SKILL.md", skill_text("m")); },
       "Hermes Skill 目录名不安全：My_Skill"},
      {[](const fs::path& t) {
         write_file(t / "extra" / "SKILL.md", skill_text("e"));
         write_file(t / "extra" / "x.txt", "x");
       },
       "Hermes Skill extra 含托管范围外文件；只允许 SKILL.md、references/、templates/、scripts/。"},
      {[](const fs::path& t) { write_file(t / "nameless" / "SKILL.md", "Only a body.\n"); },
       "Hermes Skill 未通过结构校验：nameless"},
  };
  for (const auto& c : cases) {
    fs::remove_all(out());
    fs::create_directories(out() / "skills");
    // The good skill shows that a tree is refused as a whole: if folders were proposed as they
    // were read, fine could leave a candidate behind.
    write_file(out() / "skills" / "fine" / "SKILL.md", skill_text("fine"));
    c.make(out() / "skills");
    auto imported = import_skills_tree(context_, out());
    ASSERT_FALSE(imported) << c.error;
    EXPECT_EQ(imported.error(), c.error);
    EXPECT_FALSE(fs::exists(review() / "candidates")) << c.error;
  }
  // A root that does not exist is an empty import, not an error.
  fs::remove_all(out());
  auto none = import_skills_tree(context_, out());
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace orvane::skills::procedural

/*
 * Checks the read side of the managed skill folders: the listing, the view of one file inside a
 * skill, and the tombstone reader. Tests lay out folders on disk through the fixture, call a
 * reader with context_ or review(), and compare the result or the exact failure text. Listing and
 * view share one summary, so its JSON member order is fixed here together with its values.
 */
#include <gtest/gtest.h>

#include "skills/procedural/managed_view.hpp"
#include "skills/procedural/revision.hpp"
#include "skills/procedural/snapshot.hpp"
#include "skills/skill_test_support.hpp"

namespace orvane::skills::procedural {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

class ManagedViewTest : public testing::SkillDirs {};

TEST_F(ManagedViewTest, ListsWithQueriesCategoriesAndOrigins) {
  // The folder is p while the name is Reader, so the checks below can tell a sort by name from a
  // sort by folder.
  write_file(managed() / "p" / "SKILL.md", testing::skill_text("Reader", "Reads pdf files"));
  write_file(managed() / "r" / "SKILL.md", testing::skill_text("report maker", "from excel"));
  managed_skill("auto", "runner", {{"scripts/run.sh", "echo"}, {"notes.txt", "n"}});
  // This sidecar has no createdAtMs or updatedAtMs, so neither its origin nor its revision may
  // show up in the listing.
  managed_skill("both", "both", {{"scripts/run.sh", "s"}, {"references/a.md", "a"},
                                 {".orvane-skill.json", R"({"origin": "official", "revision": "stale"})"}});
  // Same folder name as the managed p, so it must not add a fifth entry.
  write_file(base() / "p" / "SKILL.md", testing::skill_text("Shadowed", "by the managed copy"));

  auto all = managed_skills_list(context_, std::nullopt);
  ASSERT_OK(all);
  std::vector<std::string> names;
  for (const auto& s : *all) names.push_back(s.name);
  // Names sort by byte value: capital R comes before lower-case b. Sorting by folder would put
  // runner, in auto, first.
  EXPECT_EQ(names, (std::vector<std::string>{"Reader", "both", "report maker", "runner"}));
  // The text holds both report and excel; the spreadsheet category wins.
  EXPECT_EQ((*all)[2].category, "spreadsheet");
  EXPECT_EQ((*all)[3].category, "automation");
  // notes.txt lies outside the support folders, so it is left out without an error.
  EXPECT_EQ((*all)[3].support_files, std::vector<std::string>{"scripts/run.sh"});
  EXPECT_EQ((*all)[1].support_files, (std::vector<std::string>{"references/a.md", "scripts/run.sh"}));
  EXPECT_EQ((*all)[1].origin, SkillOrigin::UserCreated);  // a sidecar missing members reads as none
  auto files = snapshot_dir(managed() / "both");
  ASSERT_OK(files);
  EXPECT_EQ((*all)[1].revision, revision(*files));

  // Outer spaces are trimmed and case is ignored, otherwise " PDF " could not match "Reads pdf
  // files".
  auto pdf = managed_skills_list(context_, " PDF ");
  ASSERT_OK(pdf);
  ASSERT_EQ(pdf->size(), 1u);
  EXPECT_EQ((*pdf)[0].folder, "p");
  // The name runner does not contain auto, but the folder auto and the category automation do, so
  // the search goes beyond names.
  auto by_folder = managed_skills_list(context_, "AUTO");
  ASSERT_OK(by_folder);
  ASSERT_EQ(by_folder->size(), 1u);
  // A query of blanks filters nothing, just like no query.
  auto blank = managed_skills_list(context_, "   ");
  ASSERT_OK(blank);
  EXPECT_EQ(blank->size(), 4u);

  nlohmann::ordered_json first = to_json((*all)[0]);
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "folder", "category", "origin", "revision",
                                            "supportFiles"}));
}

TEST_F(ManagedViewTest, ViewsOneFile) {
  std::string skill = "---\nname: viewer\ndescription: d\n---\n\nThe body.\n";
  write_file(managed() / "v" / "SKILL.md", skill);
  write_file(managed() / "v" / "references" / "a.md", "ref");

  auto whole = managed_skill_view(context_, "viewer", std::nullopt);
  ASSERT_OK(whole);
  EXPECT_EQ(whole->file_path, "SKILL.md");
  EXPECT_EQ(whole->file_content, skill);
  EXPECT_EQ(whole->body, "The body.");
  EXPECT_EQ(whole->summary.folder, "v");
  // Category and revision are copied from the result, so this comparison settles the layout and
  // the other values, not those two.
  const nlohmann::ordered_json summary = {{"name", "viewer"},
                                          {"description", "d"},
                                          {"folder", "v"},
                                          {"category", whole->summary.category},
                                          {"origin", "user_created"},
                                          {"revision", whole->summary.revision},
                                          {"supportFiles", {"references/a.md"}}};
  const nlohmann::ordered_json view = {
      {"summary", summary}, {"body", "The body."}, {"filePath", "SKILL.md"}, {"fileContent", skill}};
  // Comparing the dumped text makes member order count as well.
  EXPECT_EQ(to_json(*whole).dump(), view.dump());

  // Found by folder here and by name above; the body still comes from SKILL.md although another
  // file is shown.
  auto support = managed_skill_view(context_, "v", "references/a.md");
  ASSERT_OK(support);
  EXPECT_EQ(support->file_path, "references/a.md");
  EXPECT_EQ(support->file_content, "ref");
  EXPECT_EQ(support->body, "The body.");

  // Neither path exists, yet README.md fails on its location first, and only references/x.md gets
  // as far as the missing-file message.
  EXPECT_EQ(managed_skill_view(context_, "v", "README.md"),
            failure("Skill 支持文件只能位于 references/、templates/ 或 scripts/。"));
  EXPECT_EQ(managed_skill_view(context_, "v", "references/x.md"), failure("Skill 文件不存在：references/x.md"));
  EXPECT_EQ(managed_skill_view(context_, "nobody", std::nullopt), failure("未找到 Skill：nobody"));
}

TEST_F(ManagedViewTest, Tombstones) {
  auto none = read_skill_tombstones(review());
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  write_file(review() / "tombstones" / "a.json", R"({"folder": "a", "candidateId": "c", "deletedAtMs": 3})");
  // The text is not JSON, so the read would fail if .JSON were taken for .json.
  write_file(review() / "tombstones" / "b.JSON", "ignored");
  auto read = read_skill_tombstones(review());
  ASSERT_OK(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_FALSE((*read)[0].deleted_revision);
  // One incomplete tombstone fails the whole read, although a.json is still good.
  write_file(review() / "tombstones" / "c.json", R"({"folder": "c", "candidateId": "c"})");
  EXPECT_EQ(read_skill_tombstones(review()), failure("解析 Skill tombstone 失败: missing field `deletedAtMs`"));
}

}  // namespace
}  // namespace orvane::skills::procedural

/*
 * Exercises the round trip of a skills backup: create_skills_backup gathers skills, candidates,
 * audit events and tombstones from one profile, and restore_skills_backup writes into another what
 * is missing there. The fixture's context_ is the source, and other_profile() gives a target under
 * "other" that can share the base root. Restores return how many skills and candidates they added,
 * which the tests compare with the files on disk. The last test covers the JSON reader alone and
 * needs no folders.
 */
#include <gtest/gtest.h>

#include "skills/procedural/backup.hpp"
#include "skills/procedural/candidates.hpp"
#include "skills/procedural/decisions.hpp"
#include "skills/procedural/managed_view.hpp"
#include "skills/procedural/names.hpp"
#include "skills/review_fixture.hpp"

namespace orvane::skills::procedural {
namespace {

namespace fs = std::filesystem;
using Op = SkillCandidateOperation;
using testing::read_file;
using testing::skill_text;
using testing::write_file;

class SkillsBackupTest : public testing::ReviewFixture {
 protected:
  // Another profile over the same base root; `with_base` false: a machine
  // without the shared skills.
  SkillToolContext other_profile(bool with_base = true) {
    SkillToolContext c;
    c.managed_skills_dir = root_ / "other" / "skills";
    c.review_dir = root_ / "other" / "review";
    if (with_base) c.skill_roots.push_back(base());
    c.skill_roots.push_back(c.managed_skills_dir);
    return c;
  }
  // Keeps the bundle's own order, so comparisons with the result check the order of the skills as
  // well as their names.
  static std::vector<std::string> folders(const SkillBackupBundle& bundle) {
    std::vector<std::string> out;
    for (const auto& s : bundle.active_skills) out.push_back(s.folder);
    return out;
  }
  // Lists every path below the folder, sorted because directory iteration has no fixed order. A
  // missing folder gives an empty list. Only paths are compared, so a changed file content would
  // not show here.
  static std::vector<fs::path> tree(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); ++it)
      out.push_back(it->path());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(SkillsBackupTest, CarriesEveryManagedSkillAndTheSharedOnesARestoreAccepts) {
  managed_skill("数据分析", "数据分析");
  managed_skill("odd_Name", "odd");
  // Of the four shared skills only this one is carried. The others have a folder name with
  // capitals and an underscore, a SKILL.md without a name, and a 3 MiB file. They are left out
  // without an error, whereas the managed "odd_Name" is kept.
  write_file(base() / "shared" / "SKILL.md", skill_text("shared"));
  write_file(base() / "My_Skill" / "SKILL.md", skill_text("mine"));
  write_file(base() / "nameless" / "SKILL.md", "Only a body.\n");
  write_file(base() / "heavy" / "SKILL.md", skill_text("heavy"));
  write_file(base() / "heavy" / "references" / "big.md", std::string(3 * 1024 * 1024, 'x'));
  auto candidate = propose(Op::Create, "drafted");

  auto bundle = create_skills_backup(context_);
  ASSERT_OK(bundle);
  // The order runs across both roots and agrees with byte order: "o" before "s", and the Chinese
  // name last because its UTF-8 bytes lie above ASCII. The shared skill therefore stands between
  // two managed ones.
  EXPECT_EQ(folders(*bundle), (std::vector<std::string>{"odd_Name", "shared", "数据分析"}));
  ASSERT_EQ(bundle->candidates.size(), 1u);
  EXPECT_EQ(bundle->candidates[0].id, candidate.id);
  EXPECT_EQ(bundle->audit_events.size(), 1u);

  // The same 3 MiB file in a managed skill makes the whole backup fail. Leaving the skill out
  // silently, as with the shared "heavy", would lose the user's own work.
  write_file(managed() / "weighty" / "SKILL.md", skill_text("weighty"));
  write_file(managed() / "weighty" / "references" / "big.md", std::string(3 * 1024 * 1024, 'x'));
  EXPECT_FALSE(create_skills_backup(context_));
}

TEST_F(SkillsBackupTest, RestoreWritesOnlyWhatIsMissingAndLeavesSharedSkillsInTheirRoots) {
  managed_skill("数据分析", "数据分析", {{"references/a.md", "A"}});
  write_file(base() / "shared" / "SKILL.md", skill_text("shared"));
  propose(Op::Create, "drafted");
  auto bundle = create_skills_backup(context_);
  ASSERT_OK(bundle);

  // This profile sees the same base root as the source, so "shared" is already available to it and
  // must not be copied into its managed folder.
  auto here = other_profile();
  auto restored = restore_skills_backup(here, *bundle);
  ASSERT_OK(restored);
  EXPECT_EQ(*restored, 2u);  // the managed skill and the candidate
  EXPECT_EQ(read_file(here.managed_skills_dir / "数据分析" / "references" / "a.md"), "A");
  EXPECT_FALSE(fs::exists(here.managed_skills_dir / "shared"));
  // The restored skill's metadata file must still record its origin as user_created.
  EXPECT_NE(read_file(here.managed_skills_dir / "数据分析" / ".orvane-skill.json").find("user_created"),
            std::string::npos);
  // The second restore finds everything in place: it must count 0 and add or remove no path, which
  // makes repeating a restore harmless.
  auto before = tree(root_ / "other");
  auto again = restore_skills_backup(here, *bundle);
  ASSERT_OK(again);
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(tree(root_ / "other"), before);

  auto elsewhere = other_profile(false);
  // Both target contexts use the folders under "other", so what the first restore wrote is removed
  // before the count starts afresh.
  fs::remove_all(root_ / "other");
  auto fresh = restore_skills_backup(elsewhere, *bundle);
  ASSERT_OK(fresh);
  // Without the base root the shared skill is missing too and is written as a managed one: two
  // skills and one candidate make 3.
  EXPECT_EQ(*fresh, 3u);
  EXPECT_TRUE(fs::is_regular_file(elsewhere.managed_skills_dir / "shared" / "SKILL.md"));
}

TEST_F(SkillsBackupTest, ABundleWithAnyBadEntryWritesNothing) {
  managed_skill("good", "good");
  propose(Op::Create, "drafted");
  auto bundle = create_skills_backup(context_);
  ASSERT_OK(bundle);
  // The cases below index the first audit event, which would be undefined behaviour on an empty
  // list.
  ASSERT_FALSE(bundle->audit_events.empty());

  struct Case {
    std::function<void(SkillBackupBundle&)> spoil;
    std::string error;
  };
  // Each function spoils one field, and the cases reach into every list of the bundle. In the
  // tombstone case the folder name is acceptable and the second member is not a UUID.
  const Case cases[] = {
      {[](auto& b) { b.format_version = 2; }, "不支持的 Skills 备份版本。"},
      {[](auto& b) { b.audit_events[0].event = "a-b"; }, "Skills 备份审计事件包含不安全 ID。"},
      {[](auto& b) { b.active_skills[0].folder = "My_Skill"; }, "Skills 备份条目无效：My_Skill"},
      {[](auto& b) { b.active_skills[0].files["notes.txt"] = "x"; }, "Skills 备份条目无效：good"},
      {[](auto& b) { b.candidates[0].skill_folder = "../up"; }, "Skills 备份候选包含不安全路径或 ID。"},
      {[](auto& b) { b.candidates[0].rollback_files["../x"] = "x"; }, "Skills 备份候选包含不安全路径或 ID。"},
      {[](auto& b) { b.tombstones.push_back({"good", "not-a-uuid", std::nullopt, 1}); },
       "Skills 备份 tombstone 路径无效。"},
  };
  auto target = other_profile();
  for (const auto& c : cases) {
    // A new copy for each case keeps one case's damage out of the next.
    auto spoiled = *bundle;
    c.spoil(spoiled);
    auto restored = restore_skills_backup(target, spoiled);
    ASSERT_FALSE(restored) << c.error;
    EXPECT_EQ(restored.error(), c.error);
    // Not even the profile's folder may appear. The whole bundle has to be checked before the
    // first write, since a bad tombstone would otherwise be noticed after good skills were already
    // written.
    EXPECT_FALSE(fs::exists(root_ / "other")) << c.error;
  }
}

TEST_F(SkillsBackupTest, ASkillDeletedSinceTheBackupStaysDeleted) {
  managed_skill("gone", "gone");
  // Two backups are taken around the deletion: "early" still holds the skill, "late" holds the
  // tombstone and the approved deletion. The edit is still pending when the skill goes.
  auto early = create_skills_backup(context_);
  ASSERT_OK(early);
  auto edit = propose(Op::WriteFile, "gone", "references/r.md", "r");
  auto deletion = propose(Op::Delete, "gone");
  ASSERT_OK(approve_skill_candidate(context_, deletion.id));
  auto late = create_skills_backup(context_);
  ASSERT_OK(late);

  // The tombstone in this profile outranks the older backup, so the skill is not brought back and
  // nothing is counted.
  auto restored = restore_skills_backup(context_, *early);
  ASSERT_OK(restored);
  EXPECT_EQ(*restored, 0u);
  EXPECT_FALSE(fs::exists(managed() / "gone"));

  auto other = other_profile();
  auto moved = restore_skills_backup(other, *late);
  ASSERT_OK(moved);
  // Only the deletion candidate counts. The tombstone and the rollback files arrive with it
  // without adding to the number, and the pending edit on the deleted skill does not arrive at
  // all.
  EXPECT_EQ(*moved, 1u);
  EXPECT_TRUE(fs::exists(candidate_path(other.review_dir, deletion.id)));
  EXPECT_FALSE(fs::exists(candidate_path(other.review_dir, edit.id)));
  EXPECT_TRUE(fs::exists(tombstone_path(other.review_dir, "gone")));
  EXPECT_TRUE(fs::exists(rollback_point(other.review_dir, deletion.id) / "SKILL.md"));
}

TEST(SkillsBundleReaderTest, EveryMemberIsRequiredOnceAndUnknownOnesAreSkipped) {
  // The unknown member "more" sits inside a skill entry and "later" is added at the top level, so
  // skipping is tested at both depths.
  const std::string members = R"("formatVersion":1,"activeSkills":[{"folder":"a","origin":"official",)"
                              R"("files":{"SKILL.md":"x"},"more":1}],"candidates":[],"auditEvents":[],"tombstones":[])";
  // Joins the two reading steps, text to record and record to bundle, and reduces their different
  // error types to one string.
  auto read = [](const std::string& text) -> Outcome<SkillBackupBundle> {
    auto value = parse_record(text);
    if (!value) return std::unexpected(value.error());
    auto bundle = skills_bundle_from_json(*value);
    if (!bundle) return std::unexpected(bundle.error().detail());
    return std::move(*bundle);
  };
  auto ok = read("{" + members + R"(,"later":true})");
  ASSERT_OK(ok);
  EXPECT_EQ(ok->active_skills[0].origin, SkillOrigin::Official);
  // Writing the bundle again drops both unknown members and keeps the fixed member order.
  EXPECT_EQ(to_json(*ok).dump(),
            R"({"formatVersion":1,"activeSkills":[{"folder":"a","origin":"official","files":{"SKILL.md":"x"}}],)"
            R"("candidates":[],"auditEvents":[],"tombstones":[]})");
  // A second "tombstones" is refused although it equals the first; the reader does not settle for
  // either copy.
  EXPECT_FALSE(read("{" + members + R"(,"tombstones":[]})"));
  for (const char* key : {"formatVersion", "activeSkills", "candidates", "auditEvents", "tombstones"}) {
    auto without = nlohmann::json::parse("{" + members + "}");
    without.erase(key);
    EXPECT_FALSE(read(without.dump())) << key;
  }
}

}  // namespace
}  // namespace orvane::skills::procedural

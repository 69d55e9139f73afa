/*
 * Exercises propose_skill_change, which turns a request into a stored pending candidate with
 * changes, revisions, rollback files and a proposal event, while the managed folder stays as it
 * is. The tests build requests through one helper, set the fields their operation needs, and
 * compare the candidate with a snapshot of the folder or with the exact failure text. The
 * idempotency key links requests: a repeated key returns the earlier candidate whatever else the
 * request says, so cases that must be judged separately need different keys.
 */
#include <gtest/gtest.h>

#include "skills/procedural/candidates.hpp"
#include "skills/procedural/names.hpp"
#include "skills/procedural/proposal.hpp"
#include "skills/procedural/revision.hpp"
#include "skills/procedural/snapshot.hpp"
#include "skills/skill_test_support.hpp"

namespace orvane::skills::procedural {
namespace {

namespace fs = std::filesystem;
using Op = SkillCandidateOperation;
using testing::read_file;
using testing::write_file;

class ProposalTest : public testing::SkillDirs {
 protected:
  // Fills the fields shared by the requests here; callers add path, content and the like. Two
  // requests that both keep the default key within one test would count as the same request, so
  // pass a key when a second candidate is wanted.
  SkillManageRequest request(Op operation, std::string skill, std::string key = "key") {
    SkillManageRequest r;
    r.operation = operation;
    r.skill = std::move(skill);
    r.idempotency_key = std::move(key);
    r.reason = "because";
    return r;
  }
};

TEST_F(ProposalTest, CreateWritesAPendingCandidateAndItsEvent) {
  auto r = request(Op::Create, "My Skill");
  r.description = "Does things";
  r.session_id = "s1";
  auto created = propose_skill_change(context_, r);
  ASSERT_OK(created);
  // The folder is derived from the name by lower-casing and hyphenating, while the name keeps its
  // spelling. "My Skill" and the later "my skill" therefore meet in my-skill.
  EXPECT_EQ(created->skill_folder, "my-skill");
  EXPECT_EQ(created->skill_name, "My Skill");
  EXPECT_EQ(created->origin, SkillOrigin::AgentCreated);
  // A new skill has no earlier state, so there is no base revision and nothing to roll back to.
  EXPECT_FALSE(created->base_revision);
  EXPECT_TRUE(created->rollback_files.empty());
  ASSERT_EQ(created->changes.size(), 1u);
  // The proposed revision is the hash of the file map as it will be after approval, here SKILL.md
  // alone with its generated text.
  EXPECT_EQ(created->proposed_revision, revision({{"SKILL.md", *created->changes[0].after}}));
  EXPECT_EQ(created->rollback_point, "skill://rollback/" + created->id);
  EXPECT_TRUE(fs::exists(candidate_path(review(), created->id)));
  EXPECT_TRUE(fs::exists(audit_path(review(), created->id, "proposal")));
  EXPECT_FALSE(fs::exists(managed() / "my-skill"));  // nothing changes before approval

  // Another key for the same new folder returns the pending one.
  auto again = propose_skill_change(context_, request(Op::Create, "my skill", "other"));
  ASSERT_OK(again);
  EXPECT_EQ(again->id, created->id);
}

TEST_F(ProposalTest, TheSameKeyReplaysTheFirstCandidate) {
  const std::string key(160, '\0');
  std::string wide;
  // Each character takes three bytes in UTF-8, so this key has 160 characters in 480 bytes. It is
  // accepted and one more character is refused, which shows that the limit counts characters, not
  // bytes.
  for (int i = 0; i < 160; ++i) wide += "数";
  auto first = propose_skill_change(context_, request(Op::Create, "alpha", wide));
  ASSERT_OK(first);
  std::string event = read_file(audit_path(review(), first->id, "proposal"));
  managed_skill("beta", "beta");
  // Operation and skill both differ from the first request, yet the key alone decides: the first
  // candidate comes back and its event file is not rewritten.
  auto replay = propose_skill_change(context_, request(Op::Delete, "beta", wide));
  ASSERT_OK(replay);
  EXPECT_EQ(to_json(*replay), to_json(*first));
  EXPECT_EQ(read_file(audit_path(review(), first->id, "proposal")), event);
  EXPECT_EQ(propose_skill_change(context_, request(Op::Create, "gamma", wide + "数")),
            failure("idempotencyKey 不能为空且不得超过 160 个字符。"));
  // A key of blanks counts as empty.
  EXPECT_EQ(propose_skill_change(context_, request(Op::Create, "gamma", "   ")),
            failure("idempotencyKey 不能为空且不得超过 160 个字符。"));
}

TEST_F(ProposalTest, OperationsOnAnExistingSkill) {
  managed_skill("tool", "tool", {{"references/a.md", "one two one"}});
  struct Case {
    std::string label;
    SkillManageRequest request;
    std::optional<std::string> error;
  };
  // The operation number and a random part go into the key, so that cases of the same operation
  // are very unlikely to share one and replay each other.
  auto with = [&](Op op, auto change) {
    auto r = request(op, "tool", "k-" + std::to_string(static_cast<int>(op)) + std::to_string(rand()));
    change(r);
    return r;
  };
  // The text "one two one" drives the patch rows: "one" matches twice and "zzz" not at all, and
  // both are refused with the count, while "two" matches once and passes. "Tool" is refused
  // because it maps to the existing folder tool. A create with an expected revision fails as
  // stale, since a new skill has no revision to match.
  const std::vector<Case> cases = {
      {"patch twice", with(Op::Patch, [](auto& r) { r.path = "references/a.md"; r.old_text = "one"; r.new_text = "1"; }),
       "oldText 必须且只能匹配一次，当前匹配 2 次。"},
      {"patch absent", with(Op::Patch, [](auto& r) { r.old_text = "zzz"; r.new_text = "1"; }),
       "oldText 必须且只能匹配一次，当前匹配 0 次。"},
      {"patch no new", with(Op::Patch, [](auto& r) { r.old_text = "Body"; }), "patch 需要 newText。"},
      {"remove SKILL.md", with(Op::RemoveFile, [](auto& r) { r.path = "SKILL.md"; }),
       "不能用 remove_file 删除 SKILL.md；请使用 delete 删除整个 Skill。"},
      {"remove missing", with(Op::RemoveFile, [](auto& r) { r.path = "references/x.md"; }),
       "Skill 文件不存在：references/x.md"},
      {"edit missing", with(Op::Edit, [](auto& r) { r.path = "scripts/x.sh"; r.content = "x"; }),
       "edit 只能编辑已有文件：scripts/x.sh"},
      {"edit unchanged", with(Op::Edit, [](auto& r) { r.path = "references/a.md"; r.content = "one two one"; }),
       "Skill 候选没有产生任何变更。"},
      {"write outside", with(Op::WriteFile, [](auto& r) { r.path = "README.md"; r.content = "x"; }),
       "Skill 支持文件只能位于 references/、templates/ 或 scripts/。"},
      {"nameless", with(Op::Edit, [](auto& r) { r.content = "no front matter"; }), "Skill 候选未通过本地结构校验。"},
      {"stale revision", with(Op::WriteFile, [](auto& r) { r.path = "scripts/r.sh"; r.content = "x"; r.expected_revision = "old"; }),
       "Skill revision 已变化，请重新读取后再生成候选。"},
      {"no reason", with(Op::WriteFile, [](auto& r) { r.reason = " "; }), "Skill 候选必须说明变更原因。"},
      {"create with revision", [&] { auto r = request(Op::Create, "new one", "c"); r.expected_revision = "x"; return r; }(),
       "Skill revision 已变化，请重新读取后再生成候选。"},
      {"create existing", request(Op::Create, "Tool", "c2"), "Skill 已存在：tool"},
      {"patch once", with(Op::Patch, [](auto& r) { r.path = "references/a.md"; r.old_text = "two"; r.new_text = "2"; }),
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto proposed = propose_skill_change(context_, c.request);
    if (c.error) {
      EXPECT_EQ(proposed, failure(*c.error)) << c.label;
    } else {
      ASSERT_OK(proposed);
      // The snapshot is taken after the proposal and still equals the base, because proposing does
      // not write to the skill folder.
      auto files = snapshot_dir(managed() / "tool");
      ASSERT_OK(files);
      EXPECT_EQ(proposed->base_revision, revision(*files));
      EXPECT_EQ(proposed->rollback_files, *files);
      ASSERT_EQ(proposed->changes.size(), 1u);
      // Only the single match is replaced: "one two one" with two changed to 2.
      EXPECT_EQ(proposed->changes[0].after, "one 2 one");
    }
  }
}

TEST_F(ProposalTest, DeleteCarriesEveryFile) {
  managed_skill("gone", "gone", {{"scripts/run.sh", "echo"}});
  auto deleted = propose_skill_change(context_, request(Op::Delete, "gone"));
  ASSERT_OK(deleted);
  // Nothing is left after a deletion, so there is no proposed revision, and the structural checks
  // give way to the single delete_scope entry.
  EXPECT_FALSE(deleted->proposed_revision);
  ASSERT_EQ(deleted->validation_evidence.size(), 1u);
  EXPECT_EQ(deleted->validation_evidence[0].check, "delete_scope");
  // SKILL.md and scripts/run.sh each become a change and a rollback file, so the whole skill can
  // be put back.
  EXPECT_EQ(deleted->changes.size(), 2u);
  EXPECT_EQ(deleted->rollback_files.size(), 2u);
}

TEST_F(ProposalTest, OnlyManagedUserSkillsWithinTheLayoutTakeProposals) {
  // A file outside the support folders blocks proposals, whereas the listing merely leaves it out.
  managed_skill("notes", "notes", {{"notes.txt", "n"}});
  // This sidecar has all four members, so its official origin counts.
  managed_skill("sidecar", "sidecar", {{".orvane-skill.json", R"({"origin":"official","revision":"r","createdAtMs":1,"updatedAtMs":1})"}});
  // Exists only under base(), not in the managed folder.
  write_file(base() / "shared" / "SKILL.md", testing::skill_text("shared"));
  // A sidecar without its members reads as none, and the file itself does not count as unmanaged,
  // so this skill can be edited.
  managed_skill("ok", "ok", {{".orvane-skill.json", "{}"}});
  // Sends the same valid write to each skill, so the outcome depends on the skill alone.
  auto edit = [&](std::string skill) {
    auto r = request(Op::WriteFile, std::move(skill), "k-" + std::to_string(rand()));
    r.path = "references/new.md";
    r.content = "new";
    return propose_skill_change(context_, r);
  };
  EXPECT_EQ(edit("notes"),
            failure("该 Skill 含有托管范围外的文件；请先将支持文件整理到 references/、templates/ 或 scripts/。"));
  EXPECT_EQ(edit("sidecar"), failure("官方或外部安装的 Skill 默认禁止 Agent 直接覆盖；请复制为用户 Skill 后再修改。"));
  EXPECT_EQ(edit("shared"), failure("该 Skill 不在 Agent 可提案的可写目录。"));
  EXPECT_TRUE(edit("ok"));
  // A missing folder gives false, not a failure.
  EXPECT_EQ(contains_unmanaged_files(managed() / "missing"), Outcome<bool>(false));
}

}  // namespace
}  // namespace orvane::skills::procedural

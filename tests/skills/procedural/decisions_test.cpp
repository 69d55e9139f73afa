/*
 * Exercises the decisions on a skill candidate: a pending one can be approved or rejected, and an
 * approved one can be reverted. The fixture's propose helpers store a candidate made against the
 * skill's current revision, and a decision then changes the managed folder and the records in the
 * review folder. The tests check both places, because later decisions depend on the tombstones,
 * rollback points and audit events left there. Refusals are compared by their exact message, which
 * tells which check stopped the decision.
 */
#include <gtest/gtest.h>

#include "skills/procedural/candidates.hpp"
#include "skills/procedural/decisions.hpp"
#include "skills/procedural/lease.hpp"
#include "skills/procedural/managed_view.hpp"
#include "skills/procedural/names.hpp"
#include "skills/procedural/revision.hpp"
#include "skills/procedural/snapshot.hpp"
#include "skills/review_fixture.hpp"
#include "util/uuid.hpp"

namespace orvane::skills::procedural {
namespace {

namespace fs = std::filesystem;
using Op = SkillCandidateOperation;
using Status = SkillCandidateStatus;
using testing::read_file;
using testing::write_file;

class DecisionsTest : public testing::ReviewFixture {};

TEST_F(DecisionsTest, ApprovingACreateActivatesTheSkill) {
  // The proposed name "New Skill" ends up as the folder "new-skill".
  auto candidate = propose(Op::Create, "New Skill");
  auto approved = approve_skill_candidate(context_, candidate.id);
  ASSERT_OK(approved);
  EXPECT_EQ(approved->status, Status::Approved);
  EXPECT_TRUE(approved->decided_at_ms);
  auto files = snapshot_dir(managed() / "new-skill");
  ASSERT_OK(files);
  // The revision computed from the files on disk must equal the one the candidate promised, which
  // shows that exactly the proposed content was activated.
  EXPECT_EQ(revision(*files), candidate.proposed_revision);
  EXPECT_NE(read_file(managed() / "new-skill" / ".orvane-skill.json").find("\"agent_created\""), std::string::npos);
  // The transaction record, the staging folder and the lease exist only while the approval runs; a
  // finished one leaves none of them.
  EXPECT_FALSE(fs::exists(approval_transaction_path(review(), candidate.id)));
  EXPECT_FALSE(fs::exists(staging_folder(managed(), candidate.id)));
  EXPECT_FALSE(fs::exists(review() / "leases" / (candidate.id + ".lease")));

  // Again: unchanged, and the first "approve" event stays as written.
  std::string event = read_file(audit_path(review(), candidate.id, "approve"));
  auto again = approve_skill_candidate(context_, candidate.id);
  ASSERT_OK(again);
  // Comparing the JSON covers the decision time too, so a repeated approval must not stamp the
  // candidate anew.
  EXPECT_EQ(to_json(*again), to_json(*approved));
  EXPECT_EQ(read_file(audit_path(review(), candidate.id, "approve")), event);
  EXPECT_EQ(reject_skill_candidate(context_, candidate.id), failure("只有待审批候选可以拒绝。"));
}

TEST_F(DecisionsTest, RejectAndWrongStatuses) {
  managed_skill("s", "s");
  auto candidate = propose_write("s", "references/a.md", "a");
  auto rejected = reject_skill_candidate(context_, candidate.id);
  ASSERT_OK(rejected);
  EXPECT_EQ(rejected->status, Status::Rejected);
  EXPECT_TRUE(fs::exists(audit_path(review(), candidate.id, "reject")));
  EXPECT_EQ(approve_skill_candidate(context_, candidate.id), failure("只有待审批候选可以批准。"));
  EXPECT_EQ(revert_skill_candidate(context_, candidate.id), failure("只有已批准候选可以撤销。"));
  // Both ids are malformed, but "abc" passes as a lease id and fails the candidate check, while
  // "a_b" is already stopped by the lease check, which therefore comes first.
  EXPECT_EQ(approve_skill_candidate(context_, "abc"), failure("Skill candidate ID 无效。"));
  EXPECT_EQ(approve_skill_candidate(context_, "a_b"), failure("Skill lease ID 无效。"));
}

TEST_F(DecisionsTest, ASecondCandidateOnTheSameBaseIsRefused) {
  managed_skill("s", "s");
  auto first = propose_write("s", "references/a.md", "a");
  auto second = propose_write("s", "references/b.md", "b");
  ASSERT_OK(approve_skill_candidate(context_, first.id));
  // Both candidates started from the same revision, and approving the first changed it. The second
  // is refused even though it touches another file: changes are not merged.
  EXPECT_EQ(approve_skill_candidate(context_, second.id), failure("Skill 在候选生成后已变化，拒绝覆盖。"));
  auto files = snapshot_dir(managed() / "s");
  ASSERT_OK(files);
  EXPECT_TRUE(files->contains("references/a.md"));
  EXPECT_FALSE(files->contains("references/b.md"));
}

TEST_F(DecisionsTest, ATamperedCandidateIsRefusedBeforeAnyChange) {
  managed_skill("s", "s");
  auto candidate = propose_write("s", "references/a.md", "a");
  // Only the new text changes; the proposed revision stays, so the two no longer agree. Storing
  // the candidate still succeeds, which leaves the check to the approval.
  candidate.changes[0].after = "tampered";
  ASSERT_OK(persist_candidate(review(), candidate));
  EXPECT_EQ(approve_skill_candidate(context_, candidate.id), failure("Skill 候选内容哈希不一致。"));
  // Neither a transaction nor a rollback point may exist, as the hash has to be compared before
  // the approval prepares anything on disk.
  EXPECT_FALSE(fs::exists(approval_transaction_path(review(), candidate.id)));
  EXPECT_FALSE(fs::exists(rollback_point(review(), candidate.id)));
}

TEST_F(DecisionsTest, DecisionsOnOneSkillNeverInterleave) {
  managed_skill("s", "s");
  auto candidate = propose_write("s", "references/a.md", "a");
  // The candidate's own lease is free here, so the refusal comes from the lease on the skill's
  // folder. That one keeps two different candidates for the same skill apart.
  auto folder = acquire_lease(review(), folder_lease_id("s"));
  ASSERT_OK(folder);
  EXPECT_EQ(approve_skill_candidate(context_, candidate.id), failure("该 Skill 候选正在由另一任务处理。"));
  // Taking this lease succeeds, so the refused approval has not left the candidate locked. Both
  // leases stay held to the end of the test.
  auto held = acquire_lease(review(), candidate.id);
  ASSERT_OK(held);
  EXPECT_EQ(reject_skill_candidate(context_, candidate.id), failure("该 Skill 候选正在由另一任务处理。"));
}

TEST_F(DecisionsTest, DeleteAndItsRevert) {
  fs::path dir = managed_skill("gone", "gone", {{"references/a.md", "a"}});
  auto candidate = propose(Op::Delete, "gone");
  ASSERT_OK(approve_skill_candidate(context_, candidate.id));
  EXPECT_FALSE(fs::exists(dir));
  // An approved deletion keeps the skill's files as a rollback point, from which the revert below
  // brings them back.
  EXPECT_TRUE(fs::exists(rollback_point(review(), candidate.id) / "references" / "a.md"));
  auto tombstones = read_skill_tombstones(review());
  ASSERT_OK(tombstones);
  ASSERT_EQ(tombstones->size(), 1u);
  EXPECT_EQ((*tombstones)[0].candidate_id, candidate.id);
  // The tombstone names the deciding candidate and the revision that was removed, here the one the
  // deletion was proposed against.
  EXPECT_EQ((*tombstones)[0].deleted_revision, candidate.base_revision);
  auto listed = managed_skills_list(context_, std::nullopt);
  ASSERT_OK(listed);
  EXPECT_TRUE(listed->empty());

  auto reverted = revert_skill_candidate(context_, candidate.id);
  ASSERT_OK(reverted);
  EXPECT_EQ(reverted->status, Status::Reverted);
  EXPECT_EQ(read_file(dir / "references" / "a.md"), "a");
  // The tombstone has to go with the revert; if it stayed, the restored skill would still count as
  // deleted.
  EXPECT_FALSE(fs::exists(tombstone_path(review(), "gone")));
  EXPECT_FALSE(fs::exists(revert_transaction_path(review(), candidate.id)));
}

TEST_F(DecisionsTest, RevertingACreateSetsTheSkillAside) {
  auto candidate = propose(Op::Create, "made");
  ASSERT_OK(approve_skill_candidate(context_, candidate.id));
  ASSERT_OK(revert_skill_candidate(context_, candidate.id));
  EXPECT_FALSE(fs::exists(managed() / "made"));
  // A created skill has no earlier state to return to, so its folder is moved aside instead of
  // being erased.
  EXPECT_TRUE(fs::exists(set_aside_folder(review(), candidate.id) / "SKILL.md"));
}

TEST_F(DecisionsTest, RevertRefusals) {
  managed_skill("s", "s");
  auto first = propose_write("s", "references/a.md", "a");
  ASSERT_OK(approve_skill_candidate(context_, first.id));
  auto later = propose_write("s", "references/b.md", "b");
  ASSERT_OK(approve_skill_candidate(context_, later.id));
  // The later approval built on the first one. Undoing the first now would also wipe out
  // references/b.md, so a revert demands that the skill is still as its own approval left it.
  EXPECT_EQ(revert_skill_candidate(context_, first.id), failure("Skill 批准后已再次变化，拒绝撤销覆盖。"));

  // This tombstone carries a new UUID instead of the candidate's id. A deletion's own tombstone
  // does not hinder its revert, but one from elsewhere blocks it, even with the skill's content
  // unchanged.
  ASSERT_OK(persist_skill_tombstone(review(), {"s", util::new_uuid_v4(), std::nullopt, 1}));
  EXPECT_EQ(revert_skill_candidate(context_, later.id), failure("该 Skill 已在备份之后删除，旧候选不得将其复活。"));
}

}  // namespace
}  // namespace orvane::skills::procedural

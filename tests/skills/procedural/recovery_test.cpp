/*
 * Builds approvals and reverts that stopped part-way and checks that recover_skill_review_state
 * brings candidate status, skill folder, markers and audit events back into agreement. The fixture
 * methods carry out single approval steps: begin writes the marker, move_to_rollback takes the
 * live folder away, stage writes the new files beside it, and activate renames them into place.
 * They are called in that order, because the disk state left by one is what the next starts from.
 * Each test then runs recovery and compares the folder's revision with the base or proposed
 * revision of the candidate.
 */
#include <gtest/gtest.h>

#include "skills/procedural/candidates.hpp"
#include "skills/procedural/decisions.hpp"
#include "skills/procedural/files.hpp"
#include "skills/procedural/lease.hpp"
#include "skills/procedural/managed_view.hpp"
#include "skills/procedural/metadata.hpp"
#include "skills/procedural/names.hpp"
#include "skills/procedural/recovery.hpp"
#include "skills/procedural/revision.hpp"
#include "skills/procedural/snapshot.hpp"
#include "skills/review_fixture.hpp"

namespace orvane::skills::procedural {
namespace {

namespace fs = std::filesystem;
using Op = SkillCandidateOperation;
using Status = SkillCandidateStatus;
using testing::read_file;
using testing::write_file;

// The helpers are public because the row lambdas use them through a RecoveryTest reference. A test
// body is a derived class, and C++ does not let it reach protected members through a reference to
// the base.
class RecoveryTest : public testing::ReviewFixture {
 public:
  fs::path skill_dir(const SkillCandidate& c) const { return managed() / c.skill_folder; }

  // The approval's steps, run by hand up to the point where it stopped.
  void begin(const SkillCandidate& c) { ASSERT_OK(begin_approval_transaction(review(), c.id)); }
  // The parent must exist before the rename. Afterwards the skill has no live folder until
  // something is activated or recovery moves this one back.
  void move_to_rollback(const SkillCandidate& c) {
    fs::create_directories(rollback_point(review(), c.id).parent_path());
    fs::rename(skill_dir(c), rollback_point(review(), c.id));
  }
  // Rebuilds the complete file set after approval: the rollback files are the old state, and each
  // change replaces, adds or, when it has no new text, erases one path. SKILL.md and
  // references/a.md with a change for references/b.md give three files.
  FileMap proposed_files(const SkillCandidate& c) {
    FileMap files = c.rollback_files;
    for (const auto& change : c.changes) {
      if (change.after) files[change.path] = *change.after;
      else files.erase(change.path);
    }
    return files;
  }
  void stage(const SkillCandidate& c) { ASSERT_OK(write_snapshot(staging_folder(managed(), c.id), proposed_files(c))); }
  // The live folder must have been moved away first, since a rename onto a non-empty directory
  // fails.
  void activate(const SkillCandidate& c) {
    stage(c);
    fs::rename(staging_folder(managed(), c.id), skill_dir(c));
  }

  // ASSERT macros need a void function, so a failed load is recorded with EXPECT and an empty
  // candidate is returned, letting the caller's checks go on.
  SkillCandidate reload(const SkillCandidate& c) {
    auto loaded = load_candidate(review(), c.id);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded.value_or(SkillCandidate{});
  }
  std::string actor_of(const SkillCandidate& c, std::string_view event) {
    auto text = read_file(audit_path(review(), c.id, event));
    // Without text there is no actor; parsing an empty string would throw.
    if (text.empty()) return "";
    return nlohmann::json::parse(text)["actor"].get<std::string>();
  }
  // An absent or empty folder gives no value, not the hash of an empty map. That equals the
  // proposed revision of a deletion, which is also unset, so the same comparison serves deletions
  // and edits.
  std::optional<std::string> revision_of(const SkillCandidate& c) {
    auto files = snapshot_dir(skill_dir(c));
    EXPECT_TRUE(files);
    if (!files || files->empty()) return std::nullopt;
    return revision(*files);
  }
};

// Every row of the interruption table, built on disk and settled.
TEST_F(RecoveryTest, SettlesEveryInterruptedApproval) {
  // Finished means recovery completes the approval, Abandoned that it restores the old folder and
  // leaves the candidate pending, Backfilled that the decision was already stored and only the
  // remains are settled.
  enum class Outcome { Finished, Abandoned, Backfilled };
  struct Row {
    std::string label;
    Op operation;
    // Stored as a function because the candidate it works on is proposed only when the row is run.
    std::function<void(RecoveryTest&, const SkillCandidate&)> stop;
    Outcome outcome;
  };
  // What is on disk decides the outcome. With the live folder gone and nothing in its place, a
  // delete has reached its goal and is finished, while a patch has not and is abandoned. Staged
  // files alone do not count either; only after the rename into place does the folder match the
  // proposal.
  const std::vector<Row> rows = {
      {"after step 5", Op::WriteFile, [](auto& t, auto& c) { t.begin(c); }, Outcome::Abandoned},
      {"after step 6, patch", Op::Patch, [](auto& t, auto& c) { t.begin(c); t.move_to_rollback(c); },
       Outcome::Abandoned},
      {"after step 6, delete", Op::Delete, [](auto& t, auto& c) { t.begin(c); t.move_to_rollback(c); },
       Outcome::Finished},
      {"in step 7", Op::WriteFile,
       [](auto& t, auto& c) { t.begin(c); t.move_to_rollback(c); t.stage(c); }, Outcome::Abandoned},
      {"after step 7", Op::WriteFile,
       [](auto& t, auto& c) { t.begin(c); t.move_to_rollback(c); t.activate(c); }, Outcome::Finished},
      {"after step 9", Op::WriteFile,
       [](auto& t, auto& c) {
         t.begin(c);
         t.move_to_rollback(c);
         t.activate(c);
         // The decision is already stored here, but the marker is still present and no approve
         // event has been written.
         SkillCandidate approved = c;
         approved.status = SkillCandidateStatus::Approved;
         approved.decided_at_ms = 1;
         ASSERT_OK(persist_candidate(t.review(), approved));
       },
       Outcome::Backfilled},
      {"step 10 failed", Op::WriteFile,
       [](auto& t, auto& c) {
         // Runs a whole approval, then puts the marker back and removes the event, so that only
         // the last step appears undone.
         ASSERT_OK(approve_skill_candidate(t.context_, c.id));
         t.begin(c);
         std::filesystem::remove(audit_path(t.review(), c.id, "approve"));
       },
       Outcome::Backfilled},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // All rows share one review directory, and earlier rows leave skills and candidates behind, so
    // each needs its own folder.
    std::string folder = "skill-" + std::to_string(++n);
    managed_skill(folder, folder, {{"references/a.md", "old text"}});
    SkillCandidate c;
    if (row.operation == Op::Delete) {
      c = propose(Op::Delete, folder);
    } else if (row.operation == Op::Patch) {
      SkillManageRequest r;
      r.operation = Op::Patch;
      r.skill = folder;
      r.path = "references/a.md";
      r.old_text = "old";
      r.new_text = "new";
      r.idempotency_key = "patch-" + folder;
      r.reason = "test";
      auto proposed = propose_skill_change(context_, r);
      ASSERT_OK(proposed);
      c = *proposed;
    } else {
      c = propose_write(folder, "references/b.md", "b");
    }
    row.stop(*this, c);
    ASSERT_OK(recover_skill_review_state(context_));

    SkillCandidate after = reload(c);
    // Marker and staging folder must be gone whatever the outcome.
    EXPECT_FALSE(fs::exists(approval_transaction_path(review(), c.id)));
    EXPECT_FALSE(fs::exists(staging_folder(managed(), c.id)));
    switch (row.outcome) {
      case Outcome::Finished:
        EXPECT_EQ(after.status, Status::Approved);
        // The actor tells an approval completed by recovery from one made in the normal way.
        EXPECT_EQ(actor_of(c, "approve"), "recovery");
        EXPECT_EQ(revision_of(c), c.proposed_revision);
        break;
      case Outcome::Abandoned:
        EXPECT_EQ(after.status, Status::Pending);
        EXPECT_EQ(actor_of(c, "approval_recovered_aborted"), "recovery");
        EXPECT_EQ(revision_of(c), c.base_revision);
        // The rollback folder has been moved back or never existed, so a new approval can use the
        // same place.
        EXPECT_FALSE(fs::exists(rollback_point(review(), c.id)));
        // An abandoned approval can be made again.
        ASSERT_OK(approve_skill_candidate(context_, c.id));
        break;
      case Outcome::Backfilled:
        EXPECT_EQ(after.status, Status::Approved);
        EXPECT_TRUE(fs::exists(audit_path(review(), c.id, "approve")));
        EXPECT_EQ(revision_of(c), c.proposed_revision);
        break;
    }
    if (row.operation == Op::Delete) {
      auto tombstones = read_skill_tombstones(review());
      ASSERT_OK(tombstones);
      // Exactly one, because the table has a single delete row and the tombstones of all rows
      // share a directory.
      ASSERT_EQ(tombstones->size(), 1u);
      EXPECT_EQ((*tombstones)[0].candidate_id, c.id);
    }
  }
}

TEST_F(RecoveryTest, LeavesALiveApprovalAlone) {
  managed_skill("s", "s");
  auto c = propose_write("s", "references/b.md", "b");
  begin(c);
  move_to_rollback(c);
  {
    // The lease is held until the closing brace. While it is, recovery reports success but leaves
    // marker and rollback folder alone; the same call after the block settles the candidate.
    auto live = acquire_lease(review(), c.id);
    ASSERT_OK(live);
    ASSERT_OK(recover_skill_review_state(context_));
    EXPECT_TRUE(fs::exists(approval_transaction_path(review(), c.id)));
    EXPECT_TRUE(fs::exists(rollback_point(review(), c.id)));
  }
  ASSERT_OK(recover_skill_review_state(context_));
  EXPECT_FALSE(fs::exists(approval_transaction_path(review(), c.id)));
  EXPECT_TRUE(fs::exists(managed() / "s" / "SKILL.md"));
}

TEST_F(RecoveryTest, SettlesAnInterruptedRevert) {
  managed_skill("s", "s");
  auto c = propose_write("s", "references/b.md", "b");
  ASSERT_OK(approve_skill_candidate(context_, c.id));
  // Writes the same JSON type as an approval's marker, but at the revert path, which is how the
  // two kinds are told apart.
  auto write_marker = [&] {
    write_file(revert_transaction_path(review(), c.id),
               to_json(SkillApprovalTransaction{c.id, now_ms()}).dump(2));
  };

  // Stopped between its renames: the approved folder goes back into view.
  write_marker();
  // Created once only; the second half renames into the same parent and relies on it still being
  // there.
  fs::create_directories(set_aside_folder(review(), c.id).parent_path());
  fs::rename(skill_dir(c), set_aside_folder(review(), c.id));
  ASSERT_OK(recover_skill_review_state(context_));
  EXPECT_EQ(reload(c).status, Status::Approved);
  EXPECT_EQ(revision_of(c), c.proposed_revision);
  EXPECT_FALSE(fs::exists(revert_transaction_path(review(), c.id)));

  // Stopped after both renames: the revert is finished.
  write_marker();
  // The approved folder has to leave before the old one can take its name. The rollback folder is
  // still available, because neither the approval nor the first recovery used it up.
  fs::rename(skill_dir(c), set_aside_folder(review(), c.id));
  fs::rename(rollback_point(review(), c.id), skill_dir(c));
  ASSERT_OK(recover_skill_review_state(context_));
  // With the old files live again the folder matches the base revision, so recovery records the
  // revert instead of undoing it.
  EXPECT_EQ(reload(c).status, Status::Reverted);
  EXPECT_EQ(actor_of(c, "revert"), "recovery");
  EXPECT_EQ(revision_of(c), c.base_revision);
}

TEST_F(RecoveryTest, InterruptedAtomicWritesAndBackfill) {
  write_file(review() / "rollbacks" / "x" / "skill" / ".tmp-old", "t");
  write_file(review() / "audit" / ".tmp-young", "t");
  // Age separates leftovers from writes that may still be running: 301 seconds old is removed, 10
  // seconds old is kept.
  testing::age_file(review() / "rollbacks" / "x" / "skill" / ".tmp-old", std::chrono::seconds(301));
  testing::age_file(review() / "audit" / ".tmp-young", std::chrono::seconds(10));
  // A backup whose target is missing is renamed to it, so x.json appears. Where the target exists,
  // as y.json does, the target stays and the backup is deleted. The contents are not JSON, so this
  // must work without parsing them.
  write_file(review() / "tombstones" / ".x.json.replace-backup", "restored");
  write_file(review() / "tombstones" / ".y.json.replace-backup", "stale");
  write_file(review() / "tombstones" / "y.json", "current");

  managed_skill("s", "s");
  auto c = propose_write("s", "references/b.md", "b");
  // Stored as reverted without any approval having run, and with the proposal event removed below,
  // so all three events are missing.
  c.status = Status::Reverted;
  c.decided_at_ms = 5;
  ASSERT_OK(persist_candidate(review(), c));
  fs::remove(audit_path(review(), c.id, "proposal"));

  ASSERT_OK(recover_skill_review_state(context_));
  EXPECT_FALSE(fs::exists(review() / "rollbacks" / "x" / "skill" / ".tmp-old"));
  EXPECT_TRUE(fs::exists(review() / "audit" / ".tmp-young"));
  EXPECT_EQ(read_file(review() / "tombstones" / "x.json"), "restored");
  EXPECT_EQ(read_file(review() / "tombstones" / "y.json"), "current");
  EXPECT_FALSE(fs::exists(review() / "tombstones" / ".y.json.replace-backup"));
  // A reverted candidate must have been proposed and approved before, so recovery writes all three
  // events. Each carries the status at the time of recovery, which is why even the proposal says
  // reverted.
  for (const char* event : {"proposal", "approve", "revert"}) {
    auto event_json = nlohmann::json::parse(read_file(audit_path(review(), c.id, event)));
    EXPECT_EQ(event_json["actor"], "recovery") << event;
    EXPECT_EQ(event_json["status"], "reverted") << event;
  }
}

}  // namespace
}  // namespace orvane::skills::procedural

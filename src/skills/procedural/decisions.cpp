/*
 * Carries out the approval, rejection and revert of skill candidates. Each decision holds the
 * candidate's lease while it reads and changes the record; approve and revert also lease the skill
 * folder, then compare the live files with the expected revision before moving anything. Folders
 * change places by rename, between the live path, a staging folder, the rollback point and a
 * set-aside folder. A marker file written before the first move and removed at the end lets
 * recovery deal with an interrupted change.
 */
#include "skills/procedural/decisions.hpp"

#include <unistd.h>

#include <cerrno>

#include "skills/procedural/candidates.hpp"
#include "skills/procedural/files.hpp"
#include "skills/procedural/lease.hpp"
#include "skills/procedural/managed_view.hpp"
#include "skills/procedural/metadata.hpp"
#include "skills/procedural/names.hpp"
#include "skills/procedural/revision.hpp"
#include "skills/procedural/snapshot.hpp"
#include "util/system_error.hpp"

namespace orvane::skills::procedural {

namespace fs = std::filesystem;

namespace {

using Status = SkillCandidateStatus;

// The candidate's lease, then the candidate read under it.
struct Held {
  // Kept beside the candidate so that it lives as long as the caller's Held, which spans the whole
  // decision.
  CandidateLease lease;
  SkillCandidate candidate;
};

Outcome<Held> hold_candidate(const fs::path& review_dir, std::string_view id) {
  // The lease comes before the read; a candidate loaded first could have its status changed by
  // another decision in between.
  auto lease = acquire_lease(review_dir, id);
  if (!lease) return pass(lease.error());
  auto candidate = load_candidate(review_dir, id);
  if (!candidate) return pass(candidate.error());
  return Held{std::move(*lease), std::move(*candidate)};
}

// Whether `files` is the state the revision names (null: no files).
bool holds_revision(const FileMap& files, const std::optional<std::string>& expected) {
  // No files match only a null revision, and a null revision matches only no files. A candidate
  // that creates a skill thus needs its folder to be empty or absent.
  if (files.empty()) return !expected.has_value();
  return expected && revision(files) == *expected;
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Approval and revert write the same record, so only the marker's path tells the two apart.
Outcome<void> write_marker(const fs::path& path, std::string_view candidate_id) {
  auto text = encode_record(to_json(SkillApprovalTransaction{std::string(candidate_id), now_ms()}));
  if (!text) return failure("编码 Skill 审批事务失败: " + text.error());
  return atomic_write(path, *text);
}

}  // namespace

// The prefix keeps this lease apart from a candidate's own, whose id is a plain UUID.
std::string folder_lease_id(std::string_view skill_folder) { return "folder-" + hash_text(skill_folder); }

Outcome<void> begin_approval_transaction(const fs::path& review_dir, std::string_view candidate_id) {
  return write_marker(approval_transaction_path(review_dir, candidate_id), candidate_id);
}

Outcome<void> persist_skill_tombstone(const fs::path& review_dir, const SkillTombstone& tombstone) {
  auto text = encode_record(to_json(tombstone));
  if (!text) return failure("编码 Skill tombstone 失败: " + text.error());
  return atomic_write(tombstone_path(review_dir, tombstone.folder), *text);
}

Outcome<void> write_delete_tombstone(const fs::path& review_dir, const SkillCandidate& candidate) {
  return persist_skill_tombstone(review_dir,
                                 {candidate.skill_folder, candidate.id, candidate.base_revision, now_ms()});
}

// Stores the candidate before the audit event. If the event cannot be written, the new status is
// already on disk; for an approval, a second call takes the Approved branch and adds the missing
// event.
Outcome<void> record_decision(const fs::path& review_dir, SkillCandidate& candidate, Status status,
                              std::string_view event, std::string_view actor) {
  candidate.status = status;
  candidate.decided_at_ms = now_ms();
  if (auto stored = persist_candidate(review_dir, candidate); !stored) return stored;
  return audit_candidate(review_dir, candidate, event, actor);
}

Outcome<void> remove_own_tombstone(const fs::path& review_dir, const SkillCandidate& candidate) {
  auto tombstones = read_skill_tombstones(review_dir);
  if (!tombstones) return pass(tombstones.error());
  for (const auto& tombstone : *tombstones) {
    // Both folder and id must match, so a tombstone left by another candidate's delete stays.
    // Finding none is a success.
    if (tombstone.folder != candidate.skill_folder || tombstone.candidate_id != candidate.id) continue;
    std::error_code ec;
    fs::remove(tombstone_path(review_dir, candidate.skill_folder), ec);
    if (ec) return failure("清理 Skill tombstone 失败: ", ec);
  }
  return {};
}

Outcome<SkillCandidate> reject_skill_candidate(const SkillToolContext& context, std::string_view candidate_id) {
  auto held = hold_candidate(context.review_dir, candidate_id);
  if (!held) return pass(held.error());
  SkillCandidate& candidate = held->candidate;
  if (candidate.status != Status::Pending) return failure("只有待审批候选可以拒绝。");
  // No folder lease is needed, since a rejection changes only the review records.
  if (auto decided = record_decision(context.review_dir, candidate, Status::Rejected, "reject", "user"); !decided)
    return pass(decided.error());
  return std::move(candidate);
}

Outcome<SkillCandidate> approve_skill_candidate(const SkillToolContext& context, std::string_view candidate_id) {
  const fs::path& review = context.review_dir;
  auto held = hold_candidate(review, candidate_id);
  if (!held) return pass(held.error());
  SkillCandidate& candidate = held->candidate;
  // Approving again succeeds without touching the skill folder and only makes sure the audit event
  // exists.
  if (candidate.status == Status::Approved) {
    if (auto audited = audit_candidate(review, candidate, "approve", "user"); !audited) return pass(audited.error());
    return std::move(candidate);
  }
  if (candidate.status != Status::Pending) return failure("只有待审批候选可以批准。");
  // Two candidates for one skill have different candidate leases and meet only here. Approve and
  // revert both take the candidate's lease first and this one second.
  auto folder_lease = acquire_lease(review, folder_lease_id(candidate.skill_folder));
  if (!folder_lease) return pass(folder_lease.error());

  fs::path skill_dir = context.managed_skills_dir / candidate.skill_folder;
  auto current = snapshot_dir(skill_dir);
  if (!current) return pass(current.error());
  // The changes were made against base_revision, so applying them to other content would overwrite
  // edits made since.
  if (!holds_revision(*current, candidate.base_revision)) return failure("Skill 在候选生成后已变化，拒绝覆盖。");
  // A change without an after text deletes its file: {a: "1", b: "2"} with a set to "3" and b
  // without text gives {a: "3"}.
  FileMap proposed = *current;
  for (const auto& change : candidate.changes) {
    if (change.after) proposed[change.path] = *change.after;
    else proposed.erase(change.path);
  }
  if (!proposed.empty() && candidate.proposed_revision != revision(proposed))
    return failure("Skill 候选内容哈希不一致。");

  fs::path transaction = approval_transaction_path(review, candidate.id);
  if (auto begun = begin_approval_transaction(review, candidate.id); !begun) return pass(begun.error());

  // From here a stop or a failure of the rollback point or of the decision's
  // record leaves the transaction for recovery.
  fs::path rollback = rollback_point(review, candidate.id);
  if (exists_at(skill_dir)) {
    std::error_code ec;
    fs::create_directories(rollback.parent_path(), ec);
    if (ec) return failure("创建回滚目录失败: ", ec);
    if (auto moved = rename_noreplace(skill_dir, rollback)) return failure("创建 Skill 回滚点失败: ", moved);
  }
  auto undo = [&](std::string message) -> std::unexpected<std::string> {
    // The old skill goes back before the marker is removed, so a stop between the two steps still
    // leaves recovery its marker.
    if (exists_at(rollback)) (void)rename_noreplace(rollback, skill_dir);
    (void)::unlink(transaction.c_str());
    return std::unexpected(std::move(message));
  };

  // With no files left, moving the live folder to the rollback point has already removed the
  // skill.
  if (!proposed.empty()) {
    fs::path staging = staging_folder(context.managed_skills_dir, candidate.id);
    remove_quietly(staging);  // a leftover would add its files to the new skill
    auto activated = write_snapshot(staging, proposed);
    if (activated) activated = write_origin_metadata(staging, candidate.origin);
    if (activated)
      if (auto moved = rename_noreplace(staging, skill_dir)) activated = failure("激活 Skill 失败: ", moved);
    if (!activated) {
      remove_quietly(staging);
      return undo(std::move(activated.error()));
    }
  }
  if (candidate.operation == SkillCandidateOperation::Delete)
    if (auto buried = write_delete_tombstone(review, candidate); !buried) return undo(std::move(buried.error()));

  // No undo from here on: the candidate may already be stored as approved, and putting the old
  // folder back would contradict that record.
  if (auto decided = record_decision(review, candidate, Status::Approved, "approve", "user"); !decided)
    return pass(decided.error());
  // A marker that is already gone counts as removed.
  if (::unlink(transaction.c_str()) != 0 && errno != ENOENT)
    return failure("完成 Skill 审批事务失败: ", util::last_system_error());
  return std::move(candidate);
}

Outcome<SkillCandidate> revert_skill_candidate(const SkillToolContext& context, std::string_view candidate_id) {
  const fs::path& review = context.review_dir;
  auto held = hold_candidate(review, candidate_id);
  if (!held) return pass(held.error());
  SkillCandidate& candidate = held->candidate;
  if (candidate.status != Status::Approved) return failure("只有已批准候选可以撤销。");
  auto folder_lease = acquire_lease(review, folder_lease_id(candidate.skill_folder));
  if (!folder_lease) return pass(folder_lease.error());

  auto tombstones = read_skill_tombstones(review);
  if (!tombstones) return pass(tombstones.error());
  // The candidate's own tombstone is allowed, because reverting a delete has to get past it.
  for (const auto& tombstone : *tombstones)
    if (tombstone.folder == candidate.skill_folder && tombstone.candidate_id != candidate.id)
      return failure("该 Skill 已在备份之后删除，旧候选不得将其复活。");

  fs::path skill_dir = context.managed_skills_dir / candidate.skill_folder;
  auto current = snapshot_dir(skill_dir);
  if (!current) return pass(current.error());
  // The folder must still be as the approval left it; one file edited since gives another revision
  // and stops the revert.
  if (!holds_revision(*current, candidate.proposed_revision)) return failure("Skill 批准后已再次变化，拒绝撤销覆盖。");

  // Between the renames the marker lets recovery finish or undo the revert.
  fs::path marker = revert_transaction_path(review, candidate.id);
  if (auto marked = write_marker(marker, candidate.id); !marked) return pass(marked.error());
  fs::path set_aside = set_aside_folder(review, candidate.id);
  fs::path rollback = rollback_point(review, candidate.id);
  // After an approved delete there may be no live folder, and then nothing is set aside.
  if (exists_at(skill_dir)) {
    std::error_code ec;
    fs::create_directories(set_aside.parent_path(), ec);
    if (!ec) ec = rename_noreplace(skill_dir, set_aside);
    if (ec) {
      (void)::unlink(marker.c_str());
      return failure("保存撤销前 Skill 失败: ", ec);
    }
  }
  // Without a rollback point the skill did not exist before the approval, so the revert ends with
  // no live folder.
  if (exists_at(rollback)) {
    if (auto moved = rename_noreplace(rollback, skill_dir)) {
      (void)rename_noreplace(set_aside, skill_dir);
      (void)::unlink(marker.c_str());
      return failure("恢复 Skill 回滚点失败: ", moved);
    }
  }

  // A failure from here leaves the marker: recovery completes the revert.
  if (auto decided = record_decision(review, candidate, Status::Reverted, "revert", "user"); !decided)
    return pass(decided.error());
  // Cleared only after the revert is recorded, and only for a delete, the one operation whose
  // approval writes a tombstone.
  if (candidate.operation == SkillCandidateOperation::Delete)
    if (auto cleared = remove_own_tombstone(review, candidate); !cleared) return pass(cleared.error());
  (void)::unlink(marker.c_str());
  return std::move(candidate);
}

}  // namespace orvane::skills::procedural

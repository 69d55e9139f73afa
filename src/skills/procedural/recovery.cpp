/*
 * Brings a review folder back to a consistent state after a process stopped part way through a
 * file write, an approval or a revert. Leftovers of single writes are settled first, then stale
 * leases, then transaction files, and last the audit events, since each step relies on what the
 * one before has put right. A transaction is judged by what lies on disk: the skill folder, its
 * rollback point and the staging or set-aside folder show whether the decision took effect. It is
 * then either recorded or undone, and its transaction file goes last, so that a recovery that is
 * itself interrupted finds the transaction again.
 */
#include "skills/procedural/recovery.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "skills/procedural/candidates.hpp"
#include "skills/procedural/decisions.hpp"
#include "skills/procedural/files.hpp"
#include "skills/procedural/lease.hpp"
#include "skills/procedural/names.hpp"
#include "skills/procedural/revision.hpp"
#include "skills/procedural/snapshot.hpp"
#include "util/system_error.hpp"
#include "util/utf8.hpp"

namespace orvane::skills::procedural {

namespace fs = std::filesystem;

namespace {

using Status = SkillCandidateStatus;
using Operation = SkillCandidateOperation;

constexpr std::string_view kReplaceBackup = ".replace-backup";
// A younger temporary file may belong to a writer that is still running, so it stays for a later
// run.
constexpr auto kStaleTemporary = std::chrono::seconds(300);

// Dates the entry itself and not a link's target. A path that cannot be read, perhaps because its
// writer has just renamed it, counts as not old, and so does a modification time in the future.
bool older_than(const fs::path& path, std::chrono::seconds age) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return std::chrono::system_clock::now() - modified > age;
}

// Step 1: temporary files and replace backups of interrupted atomic writes.
Outcome<void> settle_atomic_writes(const fs::path& review_dir) {
  if (!is_folder(review_dir)) return {};
  // Folders still to be read are kept on this stack, so nesting depth costs no recursion.
  std::vector<fs::path> pending{review_dir};
  while (!pending.empty()) {
    fs::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return failure("读取恢复目录失败: ", ec);
    for (; it != end; it.increment(ec)) {
      std::error_code type_ec;
      // symlink_status does not follow links, so a link to a folder is never descended into and
      // the walk cannot loop or leave the review folder that way.
      if (it->symlink_status(type_ec).type() == fs::file_type::directory && !type_ec) {
        pending.push_back(it->path());
        continue;
      }
      std::string name = it->path().filename().string();
      if (!util::is_valid_utf8(name)) continue;
      if (name.starts_with(".tmp-")) {
        if (older_than(it->path(), kStaleTemporary) && ::unlink(it->path().c_str()) != 0)
          return failure("清理中断临时文件失败: ", util::last_system_error());
      } else if (name.size() >= 16 && name.starts_with('.') && name.ends_with(kReplaceBackup)) {
        // The backup's name is a dot, the target's name and the suffix of 15 characters:
        // ".SKILL.md.replace-backup" has 24, and 24 - 1 - 15 leaves the 8 of "SKILL.md". The
        // minimum of 16 above keeps a file named just ".replace-backup" from making this
        // subtraction wrap around.
        fs::path target = dir / name.substr(1, name.size() - 1 - kReplaceBackup.size());
        // With no target the backup is the remaining copy and takes its place again; with one it
        // is surplus.
        if (!exists_at(target)) {
          if (::rename(it->path().c_str(), target.c_str()) != 0) return failure("恢复替换备份失败: ", util::last_system_error());
        } else if (::unlink(it->path().c_str()) != 0) {
          return failure("清理替换备份失败: ", util::last_system_error());
        }
      }
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops quietly and
    // the error shows only here.
    if (ec) return failure("读取恢复条目失败: ", ec);
  }
  return {};
}

// The candidate of a transaction with both leases held, or nothing when a
// live decision holds either (its transaction is left alone).
struct Settling {
  // The leases live as long as this value, so the caller has to keep it until the transaction is
  // settled.
  CandidateLease candidate_lease;
  CandidateLease folder_lease;
  SkillCandidate candidate;
};

// Has three results: an error when the candidate cannot be loaded, an empty optional when a lease
// cannot be had, and the candidate otherwise. The first load serves only to learn the skill
// folder, which names the second lease.
Outcome<std::optional<Settling>> take_for_settling(const fs::path& review_dir, std::string_view id) {
  auto named = load_candidate(review_dir, id);
  if (!named) return pass(named.error());
  auto lease = acquire_lease(review_dir, id);
  if (!lease) return std::optional<Settling>{};
  auto folder_lease = acquire_lease(review_dir, folder_lease_id(named->skill_folder));
  if (!folder_lease) return std::optional<Settling>{};
  auto candidate = load_candidate(review_dir, id);  // as it is now that nobody else may change it
  if (!candidate) return pass(candidate.error());
  return std::optional<Settling>(Settling{std::move(*lease), std::move(*folder_lease), std::move(*candidate)});
}

// A file that is already gone counts as removed, so a repeated recovery does not fail on its own
// earlier work.
Outcome<void> remove_file(const fs::path& path, std::string_view message) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failure(message, util::last_system_error());
  return {};
}

Outcome<void> remove_folder(const fs::path& path, std::string_view message) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return failure(message, ec);
  return {};
}

// A candidate that is no longer Pending had its decision recorded before the stop, so only audit
// events and clean-up remain. For a Pending one the disk decides whether the approval is completed
// or abandoned.
Outcome<void> settle_approval(const SkillToolContext& context, SkillCandidate& candidate) {
  const fs::path& review = context.review_dir;
  fs::path skill_dir = context.managed_skills_dir / candidate.skill_folder;
  fs::path rollback = rollback_point(review, candidate.id);
  fs::path staging = staging_folder(context.managed_skills_dir, candidate.id);

  if (candidate.status != Status::Pending) {
    if (auto filled = backfill_candidate_audits(review, candidate); !filled) return filled;
  } else {
    auto current = snapshot_dir(skill_dir);
    if (!current) return pass(current.error());
    // A delete has no proposed revision to compare. It took effect if the skill folder is gone and
    // its rollback point exists; a missing folder alone proves nothing.
    bool deleted = candidate.operation == Operation::Delete && !candidate.proposed_revision &&
                   !exists_at(skill_dir) && exists_at(rollback);
    // An empty snapshot still has a revision, the hash of no input, so emptiness is tested
    // separately.
    bool done = (!current->empty() && candidate.proposed_revision == revision(*current)) || deleted;
    if (done) {
      // The tombstone comes before the decision: once the candidate is no longer Pending, the next
      // run takes the branch above, which writes none.
      if (deleted)
        if (auto buried = write_delete_tombstone(review, candidate); !buried) return buried;
      if (auto decided = record_decision(review, candidate, Status::Approved, "approve", "recovery"); !decided)
        return decided;
    } else {
      if (exists_at(staging))
        if (auto removed = remove_folder(staging, "清理中断 Skill staging 失败: "); !removed) return removed;
      // The old folder had been moved away and nothing took its place, so it goes back. If the
      // skill folder exists, nothing is moved.
      if (!exists_at(skill_dir) && exists_at(rollback))
        if (auto moved = rename_noreplace(rollback, skill_dir)) return failure("恢复中断 Skill 审批失败: ", moved);
      if (auto audited = audit_candidate(review, candidate, "approval_recovered_aborted", "recovery"); !audited)
        return audited;
    }
  }
  if (exists_at(staging))
    if (auto removed = remove_folder(staging, "清理 Skill staging 失败: "); !removed) return removed;
  return remove_file(approval_transaction_path(review, candidate.id), "清理 Skill 审批事务失败: ");
}

// A revert is done once its rollback point is consumed and the approved
// files are out of the skill folder; otherwise the set-aside folder goes back.
Outcome<void> settle_revert(const SkillToolContext& context, SkillCandidate& candidate) {
  const fs::path& review = context.review_dir;
  fs::path skill_dir = context.managed_skills_dir / candidate.skill_folder;
  if (candidate.status == Status::Approved) {
    auto current = snapshot_dir(skill_dir);
    if (!current) return pass(current.error());
    bool approved_in_place = !current->empty() && candidate.proposed_revision == revision(*current);
    // Both signs are needed. A remaining rollback point means the earlier files were not put back,
    // and the approved revision in place means they were not replaced. For an approved delete the
    // second test cannot match, so the rollback point alone decides.
    if (!exists_at(rollback_point(review, candidate.id)) && !approved_in_place) {
      if (auto decided = record_decision(review, candidate, Status::Reverted, "revert", "recovery"); !decided)
        return decided;
    } else if (fs::path set_aside = set_aside_folder(review, candidate.id);
               exists_at(set_aside) && !exists_at(skill_dir)) {
      if (auto moved = rename_noreplace(set_aside, skill_dir)) return failure("恢复中断 Skill 撤销失败: ", moved);
    }
  }
  // Stands outside the branch above so that it also covers a candidate that was already Reverted
  // when recovery began but whose tombstone was left behind.
  if (candidate.status == Status::Reverted && candidate.operation == Operation::Delete)
    if (auto cleared = remove_own_tombstone(review, candidate); !cleared) return cleared;
  return remove_file(revert_transaction_path(review, candidate.id), "清理 Skill 撤销事务失败: ");
}

// Step 3: approvals, then reverts, that a stop left behind.
Outcome<void> settle_transactions(const SkillToolContext& context) {
  fs::path folder = context.review_dir / "transactions";
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return {};
  // Entries come in whatever order the directory gives them, and the extension alone picks the
  // kind: ".json" is an approval, ".revert" a revert. Both hold the same record.
  for (; it != end; it.increment(ec)) {
    bool approval = it->path().extension() == ".json";
    if (!approval && it->path().extension() != ".revert") continue;
    auto text = read_file(it->path());
    if (!text) return failure("读取 Skill 审批事务失败: ", text.error());
    auto transaction = decode_record(*text, transaction_from_json);
    if (!transaction) return failure("解析 Skill 审批事务失败: " + transaction.error());
    auto settling = take_for_settling(context.review_dir, transaction->candidate_id);
    if (!settling) return pass(settling.error());
    // The transaction file stays, so a later run can settle it once the leases are free.
    if (!*settling) continue;
    auto settled = approval ? settle_approval(context, (*settling)->candidate)
                            : settle_revert(context, (*settling)->candidate);
    if (!settled) return settled;
  }
  if (ec) return failure("读取 Skill 审批事务失败: ", ec);
  return {};
}

}  // namespace

// Events are issued in the order they would have happened: a Reverted candidate gives "proposal",
// "approve", "revert". The loop does not look for existing events itself but leaves that to
// audit_candidate.
Outcome<void> backfill_candidate_audits(const fs::path& review_dir, const SkillCandidate& candidate) {
  std::vector<std::string_view> events{"proposal"};
  switch (candidate.status) {
    case Status::Pending: break;
    case Status::Approved: events.push_back("approve"); break;
    case Status::Rejected: events.push_back("reject"); break;
    case Status::Reverted: events.insert(events.end(), {"approve", "revert"}); break;
  }
  for (auto event : events)
    if (auto audited = audit_candidate(review_dir, candidate, event, "recovery"); !audited) return audited;
  return {};
}

Outcome<void> recover_skill_review_state(const SkillToolContext& context) {
  if (auto settled = settle_atomic_writes(context.review_dir); !settled) return settled;
  // Has to precede the transactions, because a lease left by a stopped process would make
  // take_for_settling pass over its transaction.
  if (auto swept = remove_stale_leases(context.review_dir); !swept) return swept;
  if (auto settled = settle_transactions(context); !settled) return settled;
  // Read only now, so that the events follow from the statuses the transactions have just been
  // settled to.
  auto candidates = read_candidates(context.review_dir);
  if (!candidates) return pass(candidates.error());
  for (const auto& candidate : *candidates)
    if (auto filled = backfill_candidate_audits(context.review_dir, candidate); !filled) return filled;
  return {};
}

}  // namespace orvane::skills::procedural

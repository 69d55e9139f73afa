// Candidate review: pending entries of the caller's scope approved or rejected
// as one unit under the write lock, each with its journey event and a count in
// the newest review run of its session, then one audit row for the call.
// Capacity is checked per candidate against the entries active before the call
// plus the candidates approved earlier in the same call.
#include <map>

#include "auth/unicode_text.hpp"
#include "memory/core.hpp"
#include "util/uuid.hpp"

namespace orvane::memory {

namespace {

using nlohmann::json;

// COALESCE turns the NULL sum of an empty set into 0. The entry itself is left out by id, so
// checking new text for an already active entry does not count its old text as well. Project and
// surface play no part: the capacity is shared by the whole account and profile.
constexpr std::string_view kUsedCharsSql =
    "SELECT COALESCE(SUM(length(content)), 0) AS used FROM memory_v2_entries\n"
    " WHERE account_id = ? AND profile_id = ? AND kind = ? AND status = 'active' AND id <> ?";
// The status test in the WHERE clause makes the change apply only to an entry that is still
// pending. Raising the revision makes any update prepared against the earlier revision miss.
constexpr std::string_view kApproveSql =
    "UPDATE memory_v2_entries\n"
    "   SET status = 'active', revision = revision + 1, approved_at = datetime('now'), updated_at = datetime('now')\n"
    " WHERE id = ? AND status = 'pending'";
// Unlike an approval, this leaves approved_at as it was.
constexpr std::string_view kRejectSql =
    "UPDATE memory_v2_entries\n"
    "   SET status = 'rejected', revision = revision + 1, updated_at = datetime('now')\n"
    " WHERE id = ? AND status = 'pending'";
// The subquery picks the newest run of the session. When the session has no run it yields NULL,
// which equals no id, so no row is changed.
constexpr std::string_view kCountApprovedSql =
    "UPDATE memory_v2_review_runs SET approved_count = approved_count + 1\n"
    " WHERE id = (SELECT id FROM memory_v2_review_runs WHERE account_id = ? AND profile_id = ? AND session_id = ?\n"
    "             ORDER BY created_at DESC LIMIT 1)";
constexpr std::string_view kCountRejectedSql =
    "UPDATE memory_v2_review_runs SET rejected_count = rejected_count + 1\n"
    " WHERE id = (SELECT id FROM memory_v2_review_runs WHERE account_id = ? AND profile_id = ? AND session_id = ?\n"
    "             ORDER BY created_at DESC LIMIT 1)";
constexpr std::string_view kReviewRunsSql =
    "SELECT * FROM memory_v2_review_runs WHERE account_id = ? AND profile_id = ?\n"
    " ORDER BY created_at DESC LIMIT 100";

// Counts Unicode scalars and not bytes, to agree with SQLite's length() on text: "记忆" is 2 here
// although it takes 6 bytes in UTF-8.
std::int64_t chars(std::string_view text) { return static_cast<std::int64_t>(auth::scalar_count(text)); }

}  // namespace

// Adds three amounts: the characters of the other active entries of this kind, those the caller
// has already promised (reserved_chars), and the new content. Reaching the capacity exactly is
// allowed. With a capacity of 2200, 2000 used and 150 reserved, a text of 50 characters fits and
// one of 51 fails.
runtime::Task<Result<void>> MemoryCore::ensure_capacity(const MemoryEntry& entry, std::string content,
                                                        std::int64_t reserved_chars) const {
  auto settings = co_await get_settings_scoped(entry.account_id, entry.profile_id);
  if (!settings) co_return fail(std::move(settings.error()));
  std::int64_t used = 0;
  // The query is an aggregate without GROUP BY, so it gives exactly one row. The callback writes
  // to a local by reference, which works because the read is awaited before this coroutine goes
  // on.
  RowFn take = [&](const storage::sqlite::Statement& row) -> Result<void> {
    used = row.column_int64(0);
    return {};
  };
  std::vector<json> params = {normalize_account(entry.account_id), entry.profile_id, std::string(entry.kind.name()),
                              entry.id};
  auto pool = pool_;
  auto read = co_await for_each_row(pool, kUsedCharsSql, std::move(params), std::move(take));
  if (!read) co_return fail(std::move(read.error()));
  const std::int64_t capacity =
      entry.kind == MemoryKind::User ? settings->user_capacity_chars : settings->memory_capacity_chars;
  if (used + reserved_chars + chars(content) > capacity)
    co_return fail(OrvaneError::validation(std::string(entry.kind.name()) + " 记忆容量不足，请先合并或归档旧条目"));
  co_return Result<void>{};
}

// Works in two phases: every candidate is loaded and checked before any statement is built, so one
// bad id leaves all of them unchanged. A target other than Active is handled as a rejection.
runtime::Task<Result<std::vector<MemoryEntry>>> MemoryCore::transition_candidates(
    Scope account, Scope profile, std::vector<std::string> ids, MemoryStatus target,
    std::optional<std::string> reason) const {
  if (ids.empty() || ids.size() > kMaxTransitionIds)
    co_return fail(OrvaneError::invalid_input("候选数量必须在 1 到 100 之间"));
  const bool approve = target == MemoryStatus::Active;
  auto lock = write_lock_;
  // The guard lives until the coroutine ends. It thus spans the checks, the writes and the final
  // read, and no other holder of this lock can use up capacity or change a status in between.
  auto guard = co_await lock->lock();

  std::vector<MemoryEntry> entries;
  std::set<std::string> seen;
  for (const auto& id : ids) {
    // Nothing is written in this loop, so the pending test below could not tell a repeated id; the
    // set spans all iterations for that purpose.
    if (auto once = ensure_untouched(seen, id); !once) co_return fail(once.error());
    auto entry = co_await get_entry(id);
    if (!entry) co_return fail(std::move(entry.error()));
    // Scope is checked before status, so a caller from another scope gets the scope error and does
    // not learn whether the entry is pending.
    if (auto allowed = authorize_entry(*entry, account, profile); !allowed) co_return fail(allowed.error());
    if (entry->status != MemoryStatus::Pending)
      co_return fail(OrvaneError::validation("记忆 " + id + " 不是待审批状态"));
    entries.push_back(std::move(*entry));
  }

  if (approve) {
    // Kept per kind because each kind has its own capacity; a kind not met yet starts at 0. With a
    // capacity of 2200 and 2100 in use, a first candidate of 100 characters fits, and a second of
    // 50 then fails at 2250, which ends the call with nothing approved.
    std::map<MemoryKind::Value, std::int64_t> approved_chars;
    for (const auto& entry : entries) {
      auto fits = co_await ensure_capacity(entry, entry.content, approved_chars[entry.kind]);
      if (!fits) co_return fail(std::move(fits.error()));
      approved_chars[entry.kind] += chars(entry.content);
    }
  }

  std::vector<Statement> statements;
  for (const auto& entry : entries) {
    statements.push_back(statement(approve ? kApproveSql : kRejectSql, std::vector<json>{entry.id}));
    // The reason is kept for rejections only; an approval stores none.
    statements.push_back(journey_statement(util::new_uuid_v4(), entry.profile_id, entry.account_id, entry.id,
                                           approve ? "candidate_approved" : "candidate_rejected", "user",
                                           approve ? std::nullopt : reason, json::object()));
    // An entry without a source session belongs to no run that could be counted, so it adds two
    // statements instead of three.
    if (entry.source_session_id) {
      std::vector<json> params = {normalize_account(entry.account_id), entry.profile_id,
                                  optional_json(entry.source_session_id)};
      statements.push_back(statement(approve ? kCountApprovedSql : kCountRejectedSql, std::move(params)));
    }
  }
  auto written = co_await transaction(std::move(statements));
  if (!written) co_return fail(std::move(written.error()));

  // Read again because the SQL sets the status, revision and timestamps, which the copies loaded
  // earlier lack. The result follows the order of the ids.
  std::vector<MemoryEntry> result;
  for (const auto& id : ids) {
    auto entry = co_await get_entry(id);
    if (!entry) co_return fail(std::move(entry.error()));
    result.push_back(std::move(*entry));
  }
  json detail = {{"count", ids.size()}, {"profileId", normalize_profile(profile)}};
  auto audited = co_await audit(approve ? "memory.v2.candidates_approved" : "memory.v2.candidates_rejected",
                                std::move(detail));
  if (!audited) co_return fail(std::move(audited.error()));
  co_return result;
}

runtime::Task<Result<std::vector<MemoryEntry>>> MemoryCore::list_candidates(MemoryEntryFilter filter) const {
  // Replaces whatever status the caller's filter carried, so this listing cannot return entries in
  // another state.
  filter.status = MemoryStatus::Pending;
  auto listed = co_await list_entries(std::move(filter));
  if (!listed) co_return fail(std::move(listed.error()));
  // Only shortens the list, keeping the first entries in the order list_entries gave them.
  if (listed->size() > kCandidateListLimit) listed->resize(kCandidateListLimit);
  co_return std::move(*listed);
}

runtime::Task<Result<std::vector<MemoryReviewRun>>> list_review_runs(storage::read_pool::ReadPool& pool,
                                                                     Scope account, Scope profile) {
  // Normalized first, so a blank or absent scope finds the runs stored under the default names.
  std::vector<json> params = {normalize_account(account), normalize_profile(profile)};
  co_return co_await read_all<MemoryReviewRun>(pool, kReviewRunsSql, std::move(params), review_run_from_row);
}

}  // namespace orvane::memory

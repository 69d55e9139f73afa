// The agent's `memory` batches: the trusted scope of the calling session, the
// idempotency ledger and the compact breaker. A batch runs at most once per
// key, account and profile: the ledger row is read and written under the
// core's write lock, and its completion mark commits in the same transaction
// as the memory changes, so a key that is not "completed" never has committed
// changes. The breaker lies outside the lock; a stopped breaker lets one
// probe batch through per hour, so compaction is never disabled for good.
#include <algorithm>

#include "auth/unicode_text.hpp"
#include "logging/logger.hpp"
#include "memory/core.hpp"
#include "storage/sqlite.hpp"
#include "tools/runtime_context.hpp"
#include "util/uuid.hpp"

namespace orvane::memory {

namespace {

using nlohmann::json;
namespace wa = storage::write_actor;

constexpr std::size_t kMaxKeyChars = 160;

// The scope comes from the stored session row and not from the request, so a batch cannot choose
// its own account or profile. A NULL owner reads as '__local__' and a NULL adapter as 'desktop'.
constexpr std::string_view kScopeSql =
    "SELECT COALESCE(owner_user_id, '__local__') AS account_id, memory_profile_id, project_id,\n"
    "       COALESCE(adapter_kind, 'desktop') AS surface\n"
    "  FROM chat_sessions WHERE id=?";
constexpr std::string_view kLedgerSql =
    "SELECT operation_hash, status, result_ids, lease_until > datetime('now') lease_active\n"
    "  FROM memory_v2_tool_requests WHERE account_id=? AND profile_id=? AND idempotency_key=?";
// A retry of a failed or expired key lands on the conflict branch and reuses its row. That branch
// leaves operation_hash alone, because a differing hash has been refused before this runs. With a
// start at 10:00 the lease ends at 10:05; if the process dies at 10:01, the key is refused until
// 10:05 and can then run again.
constexpr std::string_view kRunningMarkSql =
    "INSERT INTO memory_v2_tool_requests(idempotency_key, operation_hash, account_id, profile_id, session_id, status,\n"
    "  lease_until, updated_at)\n"
    "VALUES (?, ?, ?, ?, ?, 'processing', datetime('now', '+5 minutes'), datetime('now'))\n"
    "ON CONFLICT(account_id, profile_id, idempotency_key) DO UPDATE SET status='processing',\n"
    "  lease_until=datetime('now', '+5 minutes'), updated_at=datetime('now')";
// Runs as the last statement of the batch's transaction, so the ids are stored exactly when the
// changes are.
constexpr std::string_view kCompletionMarkSql =
    "UPDATE memory_v2_tool_requests SET status='completed', result_ids=?, lease_until=datetime('now'),\n"
    "  updated_at=datetime('now') WHERE account_id=? AND profile_id=? AND idempotency_key=?";
// Ends the lease at once, so the same key may be retried without waiting out the five minutes.
constexpr std::string_view kFailureMarkSql =
    "UPDATE memory_v2_tool_requests SET status='failed', lease_until=datetime('now'), updated_at=datetime('now')\n"
    " WHERE account_id=? AND profile_id=? AND idempotency_key=?";

constexpr std::string_view kBreakerSql =
    "SELECT stopped, updated_at <= datetime('now', '-1 hour') AS probe_due\n"
    "  FROM memory_v2_compact_state WHERE account_id=? AND profile_id=?";
// Only one caller can move a due breaker's time stamp, so one probe an hour.
constexpr std::string_view kBreakerProbeSql =
    "UPDATE memory_v2_compact_state SET updated_at=datetime('now')\n"
    " WHERE account_id=? AND profile_id=? AND stopped=1 AND updated_at <= datetime('now', '-1 hour')";
constexpr std::string_view kBreakerSuccessSql =
    "INSERT INTO memory_v2_compact_state(account_id, profile_id, failures, stopped, updated_at)\n"
    "VALUES (?, ?, 0, 0, datetime('now'))\n"
    "ON CONFLICT(account_id, profile_id) DO UPDATE SET failures=0, stopped=0, updated_at=datetime('now')";
// SQLite evaluates the right-hand sides with the old row, so both places use failures+1. The first
// failure inserts 1, the second gives 2 with stopped 0, the third gives 3 with stopped 1. A failed
// probe counts on to 4, stays stopped and starts a new hour through updated_at. A success in
// between sets the count back to 0.
constexpr std::string_view kBreakerFailureSql =
    "INSERT INTO memory_v2_compact_state(account_id, profile_id, failures, stopped, updated_at)\n"
    "VALUES (?, ?, 1, 0, datetime('now'))\n"
    "ON CONFLICT(account_id, profile_id) DO UPDATE SET failures=failures+1,\n"
    "  stopped=CASE WHEN failures+1>=3 THEN 1 ELSE 0 END, updated_at=datetime('now')";

constexpr std::string_view kBreakerStopped = "记忆 compact 已连续失败三次，已停止自动整理";

struct LedgerRow {
  std::string operation_hash;
  std::string status;
  std::string result_ids;
  bool lease_active = false;
};

// Checked before the first read, so a malformed request costs no database work and leaves no
// ledger row.
bool valid_request(const MemoryToolRequest& request) {
  return !auth::is_blank(request.idempotency_key) && auth::scalar_count(request.idempotency_key) <= kMaxKeyChars &&
         !request.operations.empty() && request.operations.size() <= kMaxBatchOperations;
}

Result<std::vector<std::string>> stored_ids(const std::string& text) {
  // With exceptions off, text that is no JSON becomes a discarded value, which is_array() refuses
  // along with other non-arrays. An empty array is valid: a batch of permanent deletes has no ids
  // to report.
  auto parsed = json::parse(text, nullptr, false);
  if (!parsed.is_array()) return fail(OrvaneError::serialization("result_ids 不是 JSON 数组"));
  std::vector<std::string> ids;
  for (const auto& id : parsed) {
    if (!id.is_string()) return fail(OrvaneError::serialization("result_ids 含有非字符串元素"));
    ids.push_back(id.get<std::string>());
  }
  return ids;
}

}  // namespace

runtime::Task<Result<RuntimeMemoryScope>> MemoryCore::runtime_memory_scope(tools::ToolRuntimeContext context) const {
  std::optional<RuntimeMemoryScope> scope;
  storage::RowFn take = [&](const storage::sqlite::Statement& stmt) -> Result<void> {
    storage::NamedRow row(stmt);
    RuntimeMemoryScope read;
    read.session_id = context.session_id;
    Columns c(row);
    c.text("account_id", read.account_id).text("memory_profile_id", read.profile_id);
    c.optional_text("project_id", read.project_id).text("surface", read.surface);
    if (auto done = c.result(); !done) return done;
    read.surface = normalize_surface(read.surface);
    // Set after the columns have been read without error, so an empty scope after a successful
    // read means that there is no such session.
    scope = std::move(read);
    return {};
  };
  auto pool = pool_;
  std::vector<json> params = {context.session_id};
  auto read = co_await storage::for_each_row(pool, kScopeSql, std::move(params), std::move(take));
  if (!read) co_return fail(std::move(read.error()));
  if (!scope) co_return fail(OrvaneError::security_violation("工具会话不存在或已失效"));
  co_return std::move(*scope);
}

runtime::Task<Result<void>> MemoryCore::exec(std::string_view sql, std::vector<json> params) const {
  co_return co_await wa::request<void>(writer_, [&](wa::Done reply) -> wa::WriteOp {
    return wa::ExecRawWithParams{std::string(sql), std::move(params), std::move(reply)};
  });
}

// must_change holds the positions in statements that have to change a row; otherwise the
// transaction fails as a whole, which is how a stale revision is noticed.
runtime::Task<Result<void>> MemoryCore::transaction_checked(std::vector<Statement> statements,
                                                            std::vector<std::size_t> must_change) const {
  co_return co_await wa::request<void>(writer_, [&](wa::Done reply) -> wa::WriteOp {
    return wa::ExecTransactionChecked{std::move(statements), std::move(must_change), std::move(reply)};
  });
}

// Lets a compact batch through when the breaker has no row, is not stopped, or yields its probe to
// this caller. Stopped at 10:00, it refuses at 10:30; at 11:00 two callers may both read
// probe_due, but the first update moves the stamp to 11:00, so the second changes no row and is
// refused.
runtime::Task<Result<void>> MemoryCore::compact_gate(const RuntimeMemoryScope& scope) const {
  std::optional<std::pair<bool, bool>> state;  // stopped, probe due
  storage::RowFn take = [&](const storage::sqlite::Statement& stmt) -> Result<void> {
    storage::NamedRow row(stmt);
    std::pair<bool, bool> read;
    Columns c(row);
    c.flag("stopped", read.first).flag("probe_due", read.second);
    if (auto done = c.result(); !done) return done;
    state = read;
    return {};
  };
  auto pool = pool_;
  std::vector<json> params = {scope.account_id, scope.profile_id};
  // The parameters are copied here because the probe update needs the same two values.
  auto read = co_await storage::for_each_row(pool, kBreakerSql, params, std::move(take));
  if (!read) co_return fail(std::move(read.error()));
  if (!state || !state->first) co_return Result<void>{};
  if (!state->second) co_return fail(OrvaneError::validation(std::string(kBreakerStopped)));
  auto claimed = co_await wa::request<std::uint64_t>(writer_, [&](wa::Count reply) -> wa::WriteOp {
    return wa::ExecRawWithParamsCount{std::string(kBreakerProbeSql), std::move(params), std::move(reply)};
  });
  if (!claimed) co_return fail(std::move(claimed.error()));
  if (*claimed == 0) co_return fail(OrvaneError::validation(std::string(kBreakerStopped)));
  co_return Result<void>{};
}

// The request is checked, then the session's scope is read, then the breaker is asked, and after
// that the locked part runs. One compact operation puts the whole batch under the breaker: the
// outcome of the batch is counted, whichever operation decided it, and a replay counts as a
// success.
runtime::Task<Result<MemoryToolResult>> MemoryCore::apply_memory_tool_request(MemoryToolRequest request,
                                                                              tools::ToolRuntimeContext context) const {
  if (!valid_request(request))
    co_return fail(OrvaneError::invalid_input("memory 批处理需要 1-100 项操作和有效 idempotencyKey"));
  auto scope = co_await runtime_memory_scope(std::move(context));
  if (!scope) co_return fail(std::move(scope.error()));
  // Taken before the request is moved into the inner call, after which the operations are gone.
  const std::string hash = content_hash(canonical_operations_text(request.operations));
  const bool compact = std::any_of(request.operations.begin(), request.operations.end(),
                                   [](const MemoryToolOperation& op) { return op.is_compact(); });
  if (compact) {
    if (auto open = co_await compact_gate(*scope); !open) co_return fail(std::move(open.error()));
  }

  auto result = co_await apply_memory_tool_request_inner(std::move(request), *scope, hash);
  if (compact) {
    std::vector<json> params = {scope->account_id, scope->profile_id};
    auto updated = co_await exec(result ? kBreakerSuccessSql : kBreakerFailureSql, std::move(params));
    // The batch's own outcome stands: replacing a committed result by this
    // error would make the agent retry under a new key and write twice.
    if (!updated)
      logging::warn("orvane::memory", "记忆 compact 熔断状态更新失败",
                    {{"error_category", updated.error().diagnostic_category()}});
  }
  co_return result;
}

runtime::Task<Result<MemoryToolResult>> MemoryCore::apply_memory_tool_request_inner(
    MemoryToolRequest request, const RuntimeMemoryScope& scope, const std::string& operation_hash) const {
  // The guard lives until this coroutine ends, so the failure mark at the end is still written
  // under the lock. The local copy of the lock is declared first and thus destroyed after the
  // guard.
  auto lock = write_lock_;
  auto guard = co_await lock->lock();

  std::optional<LedgerRow> ledger;
  storage::RowFn take = [&](const storage::sqlite::Statement& stmt) -> Result<void> {
    storage::NamedRow row(stmt);
    LedgerRow read;
    Columns c(row);
    c.text("operation_hash", read.operation_hash).text("status", read.status).text("result_ids", read.result_ids);
    c.flag("lease_active", read.lease_active);
    if (auto done = c.result(); !done) return done;
    ledger = std::move(read);
    return {};
  };
  auto pool = pool_;
  const std::vector<json> key_params = {scope.account_id, scope.profile_id, request.idempotency_key};
  auto read = co_await storage::for_each_row(pool, kLedgerSql, key_params, std::move(take));
  if (!read) co_return fail(std::move(read.error()));
  if (ledger) {
    // Compared before the status, so a key stays bound to its first operations even after a
    // failure.
    if (ledger->operation_hash != operation_hash)
      co_return fail(OrvaneError::validation("idempotencyKey 已用于不同的 memory 操作"));
    // A "processing" row whose lease has run out falls through and is run again; its changes
    // cannot have been committed, or the completion mark would be there too.
    if (ledger->status == "processing" && ledger->lease_active)
      co_return fail(OrvaneError::validation("相同 memory 操作正在处理中"));
    // Answers from the ledger without touching the entries; replayed tells the caller that nothing
    // was written this time.
    if (ledger->status == "completed") {
      auto ids = stored_ids(ledger->result_ids);
      if (!ids) co_return fail(std::move(ids.error()));
      co_return MemoryToolResult{std::move(*ids), true};
    }
  }

  std::vector<json> running = {request.idempotency_key, operation_hash, scope.account_id, scope.profile_id,
                               scope.session_id};
  // Written on its own before the batch's transaction: a rolled-back batch leaves this row for the
  // failure mark, and the completion mark needs it, since an update of a missing row would fail
  // the transaction.
  if (auto marked = co_await exec(kRunningMarkSql, std::move(running)); !marked) co_return fail(std::move(marked.error()));

  const auto operation_count = static_cast<std::int64_t>(request.operations.size());
  auto built = co_await build_memory_tool_statements(scope, std::move(request.operations));
  if (built) {
    json metadata = {{"operationCount", operation_count}, {"sessionId", scope.session_id}};
    built->statements.push_back(journey_statement(util::new_uuid_v4(), scope.profile_id, scope.account_id,
                                                  std::nullopt, "agent_memory_batch_committed", "agent", std::nullopt,
                                                  std::move(metadata)));
    built->statements.push_back(
        statement(kCompletionMarkSql, {json(built->ids), scope.account_id, scope.profile_id, request.idempotency_key}));
    // Each position must change a row. One replace gives three statements, the update, the journey
    // entry and the completion mark, so the list is 0, 1, 2. If the entry's revision has moved on,
    // position 0 changes nothing and none of the three is kept.
    std::vector<std::size_t> all(built->statements.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    auto ids = built->ids;
    auto written = co_await transaction_checked(std::move(built->statements), std::move(all));
    if (written) co_return MemoryToolResult{std::move(ids), false};
    // Puts the write error where a build error would be, so both leave through the failure mark
    // below.
    built = fail(std::move(written.error()));
  }
  // The cause is the answer; a failure mark that cannot be written leaves the
  // key "processing" until its lease ends.
  (void)co_await exec(kFailureMarkSql, key_params);
  co_return fail(std::move(built.error()));
}

}  // namespace orvane::memory

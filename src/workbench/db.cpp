/*
 * Carries reads and writes to the storage layer and turns their failures into plain text. A read
 * leases a pooled connection and steps one prepared statement, handing rows to a callback through
 * Row, whose required getters refuse NULL. A write is wrapped as an operation together with a
 * reply handle, sent to the write actor, and finishes when the answer comes back.
 */
#include "workbench/db.hpp"

#include <fmt/format.h>

#include "storage/engine.hpp"
#include "storage/sqlite.hpp"
#include "storage/write_actor.hpp"

namespace orvane::workbench {

namespace {

namespace wa = storage::write_actor;

constexpr int kSqliteMismatch = 20;
constexpr std::string_view kChannelClosed = "channel closed";

// The result tells whether a row was handed over, so an empty result is false and not an error.
// `sql` and `on_row` are borrowed and must outlive the task. The lease is declared before the
// statement, so the statement is destroyed first, while its connection is still held.
runtime::Task<TextResult<bool>> run_query(storage::StorageEngine& storage, std::string_view sql,
                                          std::vector<Json> params, const RowFn& on_row, bool single) {
  auto lease = co_await storage.pool().acquire();
  if (!lease) co_return text_error(map_err(lease.error()));
  auto stmt = lease->connection().prepare(sql);
  if (!stmt) co_return text_error(map_err(stmt.error()));
  if (auto bound = stmt->bind_all_json(params); !bound) co_return text_error(map_err(bound.error()));
  bool any = false;
  while (true) {
    auto step = stmt->step();
    if (!step) co_return text_error(map_err(step.error()));
    if (!*step) break;
    any = true;
    // The Row only refers to the statement, so a callback must take what it needs before
    // returning: the next step moves the statement on.
    if (auto mapped = on_row(Row(*stmt)); !mapped) co_return text_error(std::move(mapped.error()));
    // Stops before a second step: with five matching rows the callback runs once and the answer is
    // true.
    if (single) break;
  }
  co_return any;
}

// Sends the operation that `build` makes around a fresh reply, awaits it.
template <typename T, typename Build>
runtime::Task<TextResult<T>> send_and_wait(const wa::WriteTx& tx, Build build) {
  auto reply = wa::Reply<T>::create();
  wa::WriteOp op = build(std::move(reply.first));
  if (auto sent = co_await tx.send(std::move(op)); !sent) co_return text_error(map_err(sent.error()));
  auto answer = co_await reply.second.receive();
  // Two layers of failure: no answer at all means the reply was dropped, while an answer that did
  // arrive may itself carry the error of the operation.
  if (!answer) co_return text_error(std::string(kChannelClosed));
  if (!*answer) co_return text_error(map_err(answer->error()));
  if constexpr (std::is_void_v<T>) {
    co_return TextResult<void>{};
  } else {
    co_return std::move(**answer);
  }
}

}  // namespace

std::string map_err(const OrvaneError& error) { return error.display(); }

std::string Row::null_error(int column) const {
  return map_err(OrvaneError::storage(kSqliteMismatch, fmt::format("column \"{}\" is NULL", stmt_.column_name(column))));
}

TextResult<std::string> Row::text(int column) const {
  if (stmt_.column_is_null(column)) return text_error(null_error(column));
  return stmt_.column_text(column);
}

std::optional<std::string> Row::opt_text(int column) const { return stmt_.column_optional_text(column); }

TextResult<std::int64_t> Row::int64(int column) const {
  if (stmt_.column_is_null(column)) return text_error(null_error(column));
  return stmt_.column_int64(column);
}

bool Row::is_null(int column) const { return stmt_.column_is_null(column); }

runtime::Task<TextResult<void>> for_each_row(storage::StorageEngine& storage, std::string_view sql,
                                             std::vector<Json> params, RowFn on_row) {
  // Whether any row came is dropped here, so a query without rows succeeds.
  auto ran = co_await run_query(storage, sql, std::move(params), on_row, false);
  if (!ran) co_return text_error(std::move(ran.error()));
  co_return TextResult<void>{};
}

runtime::Task<TextResult<bool>> first_row(storage::StorageEngine& storage, std::string_view sql,
                                          std::vector<Json> params, RowFn on_row) {
  co_return co_await run_query(storage, sql, std::move(params), on_row, true);
}

runtime::Task<TextResult<void>> exec_write(const wa::WriteTx& tx, std::string sql, std::vector<Json> params) {
  // The lambda moves out of the parameters by reference; that holds because send_and_wait calls it
  // once and is awaited within this same expression.
  co_return co_await send_and_wait<void>(tx, [&](wa::Done reply) {
    return wa::ExecRawWithParams{.sql = std::move(sql), .params = std::move(params), .reply = std::move(reply)};
  });
}

runtime::Task<TextResult<std::uint64_t>> exec_write_count(const wa::WriteTx& tx, std::string sql,
                                                          std::vector<Json> params) {
  co_return co_await send_and_wait<std::uint64_t>(tx, [&](wa::Count reply) {
    return wa::ExecRawWithParamsCount{.sql = std::move(sql), .params = std::move(params), .reply = std::move(reply)};
  });
}

runtime::Task<TextResult<void>> write_audit(const wa::WriteTx& tx, std::string_view action, Json detail) {
  co_return co_await send_and_wait<void>(tx, [&](wa::Done reply) {
    return wa::InsertAuditLog{.action = std::string(action), .detail = std::move(detail), .reply = std::move(reply)};
  });
}

}  // namespace orvane::workbench

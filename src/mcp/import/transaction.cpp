/*
 * Sends lists of statements to the storage writer as one transaction, and uses that to record why
 * enabling a plugin failed. The failure path reads the current status first, then writes an event
 * and, for a plugin not stored as enabled, the failed state of its row together with it.
 */
#include "mcp/import/transaction.hpp"

#include "storage/engine.hpp"
#include "storage/query.hpp"

namespace orvane::mcp::import {

namespace {

namespace wa = storage::write_actor;

constexpr std::string_view kStatusSql = "SELECT status FROM mcp_plugin_configs WHERE plugin_id = ?";
constexpr std::string_view kFailRowSql = R"sql(UPDATE mcp_plugin_configs
                SET status = ?, tool_count = 0, last_error = ?, updated_at = datetime('now')
              WHERE plugin_id = ?)sql";
constexpr std::string_view kFailEventSql = R"sql(INSERT INTO mcp_plugin_events (id, plugin_id, action, status, message, created_at)
         VALUES (?, ?, 'enable', 'error', ?, datetime('now')))sql";

}  // namespace

runtime::Task<std::expected<void, McpFailureV1>> execute_transaction(const wa::WriteTx& writer,
                                                                     std::vector<wa::Statement> statements) {
  // The lambda moves the statements out of this coroutine's frame, so the request can be built
  // once.
  auto sending = wa::request<void>(writer, [&](wa::Done reply) {
    return wa::WriteOp(wa::ExecTransaction{std::move(statements), std::move(reply)});
  });
  if (auto done = co_await std::move(sending); !done) co_return std::unexpected(McpFailureV1::storage());
  co_return std::expected<void, McpFailureV1>{};
}

// Best effort: a failed read ends it without a record, and the result of the write is dropped.
// `failure` is a reference used after a suspension, so the caller must keep it alive until the
// task ends.
runtime::Task<void> persist_enable_failure(storage::StorageEngine& storage, std::string plugin_id,
                                           const McpFailureV1& failure) {
  auto reading = storage::query_rows(storage.pool(), kStatusSql, {plugin_id},
                                     [](storage::sqlite::Statement& s) { return s.column_optional_text(0); });
  auto status = co_await std::move(reading);
  if (!status) co_return;
  const std::string code(contracts::desktop_fault::as_str(failure.code));
  std::vector<wa::Statement> statements;
  // An enabled row keeps its status and tool count and gains just the event. With no row, the
  // update matches nothing.
  if (status->empty() || status->front() != "enabled") {
    statements.emplace_back(std::string(kFailRowSql),
                            std::vector<nlohmann::json>{code == "OVX-MCP-6001" ? "needs_config" : "failed",
                                                        failure_summary(failure), plugin_id});
  }
  statements.emplace_back(std::string(kFailEventSql),
                          std::vector<nlohmann::json>{failure.incident_id, plugin_id, failure_text(failure)});
  auto writing = execute_transaction(storage.writer(), std::move(statements));
  (void)co_await std::move(writing);
}

}  // namespace orvane::mcp::import

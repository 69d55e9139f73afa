/*
 * Writes the market's event history and the traces of a failed enable. The failure row is rebuilt
 * from the current launch draft plus the inputs and credential references already stored, then
 * saved, then marked with the error. The failure event is pushed first and then stored through the
 * same insert as other persistent events. Each function stops at the first error it meets and
 * returns it.
 */
#include "mcp/market/events.hpp"

#include "mcp/market/drafts.hpp"
#include "mcp/market/persisted.hpp"
#include "storage/engine.hpp"
#include "util/uuid.hpp"

namespace orvane::mcp::market {

namespace {

using nlohmann::json;

// The five values bind in column order; created_at is filled by SQLite, in UTC.
constexpr std::string_view kInsertEventSql = R"sql(INSERT INTO mcp_plugin_events (id, plugin_id, action, status, message, created_at)
         VALUES (?, ?, ?, ?, ?, datetime('now')))sql";

}  // namespace

runtime::Task<Text<void>> record_persistent_event(const storage::write_actor::WriteTx& writer,
                                                  std::optional<std::string> plugin_id, std::string action,
                                                  std::string status, std::string message) {
  std::vector<json> params = {util::new_uuid_v4(), plugin_id ? json(*plugin_id) : json(nullptr), std::move(action),
                              std::move(status), std::move(message)};
  auto writing = exec_with_params(writer, kInsertEventSql, std::move(params));
  co_return co_await std::move(writing);
}

runtime::Task<Text<void>> save_enable_failure_config(storage::StorageEngine& storage, const McpMarketPlugin& plugin,
                                                     bool auto_connect) {
  auto resolving = resolved_plugin_config_draft(storage.pool(), plugin);
  auto draft = co_await std::move(resolving);
  if (!draft) co_return std::unexpected(std::move(draft.error()));
  auto loading = load_persisted_config(storage.pool(), plugin.id);
  auto stored = co_await std::move(loading);
  if (!stored) co_return std::unexpected(std::move(stored.error()));

  PersistedMcpConfig row;
  row.plugin_id = row.server_name = plugin.id;
  row.transport = plugin.transport;
  // For another transport the row gets a null command and no arguments.
  if (plugin.transport == "stdio") {
    row.command = draft->command;
    row.args = draft->args;
  }
  // On a first failure there is no row, so the references stay empty and the inputs an empty
  // object.
  if (*stored) {
    row.env_credential_refs = (*stored)->env_credential_refs;
    row.non_secret_inputs = (*stored)->non_secret_inputs;
  }
  row.status = "needs_config";
  row.auto_connect = auto_connect;
  auto saving = save_persisted_config(storage.writer(), plugin, row);
  if (auto saved = co_await std::move(saving); !saved) co_return saved;
  // Must come second: the save passes a null last_error, which would wipe the one set here.
  auto marking = mark_plugin_status(storage.writer(), plugin.id, "needs_config", std::string("mcp_enable_failed"), 0);
  co_return co_await std::move(marking);
}

runtime::Task<Text<void>> record_enable_failure_event(const storage::write_actor::WriteTx& writer,
                                                      const McpMarketPlugin& plugin) {
  // Pushed before the insert, so it goes out even when the insert fails.
  push_market_event("enable", plugin.id, "warn", "MCP 插件启用失败，请检查配置。");
  auto recording = record_persistent_event(writer, plugin.id, "enable", "warn", "MCP 插件启用失败");
  co_return co_await std::move(recording);
}

}  // namespace orvane::mcp::market

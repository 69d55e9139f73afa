/*
 * Loads the stored plugin rows that qualify for automatic connection and activates them one after
 * another. For each row a server configuration is built, the activation is prepared, an optional
 * check runs, and the activation is committed or rolled back, all but the first step under the
 * manager's mutex. The start-up run holds the lifecycle lock from before the rows are read until
 * the last one is done, so the rows cannot go stale through another holder of that lock. A row
 * that fails is marked and skipped, and the run goes on.
 */
#include "mcp/market/auto_connect.hpp"

#include "logging/logger.hpp"
#include "mcp/manager.hpp"
#include "mcp/market/browser.hpp"
#include "mcp/market/enable.hpp"
#include "mcp/market/persisted.hpp"
#include "mcp/market/server_config.hpp"
#include "runtime/runtime.hpp"
#include "storage/engine.hpp"
#include "storage/named_row.hpp"

namespace orvane::mcp::market {

namespace {

constexpr std::string_view kStartupTarget = "orvane::startup";
// The status filter also ends repeated attempts: a row marked "needs_config" by a failed run is
// not selected at the next start, until something else enables it again.
constexpr std::string_view kAutoConnectSql = R"sql(SELECT plugin_id, server_name, transport, command, args_json, env_credential_refs,
                non_secret_inputs_json, status, auto_connect, tool_count
         FROM mcp_plugin_configs WHERE status = 'enabled' AND auto_connect = 1 AND tool_count > 0)sql";
constexpr std::string_view kOutdatedBrowser = "浏览器控制配置版本过旧，需要重新启动 Orvane 专属 Chrome。";

// Kept out of the coroutine: g++ 12 mishandles braced lists of temporaries there.
void warn_run_failed() {
  logging::warn(kStartupTarget, "MCP 自动连接检查失败",
                {{"operation", "desktop.startup.mcp_auto_connect"}, {"source_kind", "mcpConnection"}});
}

}  // namespace

runtime::Task<Text<std::vector<PersistedMcpConfig>>> load_auto_connect_configs(storage::read_pool::ReadPool& pool) {
  std::vector<PersistedMcpConfig> rows;
  std::optional<std::string> row_error;
  storage::RowFn on_row = [&](const storage::sqlite::Statement& stmt) -> Result<void> {
    auto row = row_to_persisted_config(stmt);
    if (!row) {
      // The original text is kept aside because the callback can only return it wrapped in an
      // error. It is checked before the read's own result below, and one unreadable row fails the
      // whole load instead of giving a partial list.
      row_error = std::move(row.error());
      return fail(OrvaneError::other(*row_error));
    }
    rows.push_back(std::move(*row));
    return {};
  };
  auto reading = storage::for_each_row(pool, kAutoConnectSql, {}, std::move(on_row));
  auto read = co_await std::move(reading);
  if (row_error) co_return std::unexpected(std::move(*row_error));
  if (!read) co_return std::unexpected(map_err(read.error()));
  co_return rows;
}

runtime::Task<Text<std::uint32_t>> connect_persisted_config(const McpServices& services,
                                                            const PersistedMcpConfig& config,
                                                            const std::optional<McpNodeRuntime>& node_runtime) {
  // An empty function means that there is no check before the commit. This overload is no
  // coroutine, so the function is moved into the task it returns rather than left behind as a
  // dangling local.
  BeforeCommit none;
  return connect_persisted_config(services, config, node_runtime, std::move(none));
}

runtime::Task<Text<std::uint32_t>> connect_persisted_config(const McpServices& services,
                                                            const PersistedMcpConfig& config,
                                                            const std::optional<McpNodeRuntime>& node_runtime,
                                                            BeforeCommit before_commit) {
  auto configuring =
      build_server_config_from_persisted(services.storage.pool(), services.secrets, config, node_runtime, services.blocking);
  auto server = co_await std::move(configuring);
  if (!server) co_return std::unexpected(std::move(server.error()));
  // Taken only after the configuration is built, so that reading storage and secrets does not
  // block other users of the manager. It is then held through to the commit or rollback.
  auto guard = co_await services.manager.mutex.lock();
  auto& manager = services.manager.manager;
  auto preparing = prepare_activation_with_tools(manager, std::move(*server));
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(std::move(prepared.error().text));
  const auto count = static_cast<std::uint32_t>(prepared->snapshot.tools.size());
  if (before_commit) {
    auto checking = before_commit(count);
    if (auto checked = co_await std::move(checking); !checked) {
      std::string text = std::move(checked.error());
      // The check's error stays the main message; a failed rollback is only appended to it.
      if (auto rolled = co_await manager.rollback_server_activation(std::move(*prepared)); !rolled)
        text += "; MCP runtime rollback failed: " + rolled.error().display();
      co_return std::unexpected(std::move(text));
    }
  }
  // No rollback follows a failed commit, because the commit restores the former state itself.
  if (auto committed = co_await manager.commit_server_activation(std::move(*prepared)); !committed)
    co_return std::unexpected(committed.error().display());
  co_return count;
}

runtime::Task<Text<void>> mcp_connect_auto_enabled_plugins(runtime::Runtime& rt, const platform::Shell& shell,
                                                           const McpServices& services) {
  auto lifecycle = co_await mcp::plugin_lifecycle_lock().lock();
  auto loading = load_auto_connect_configs(services.storage.pool());
  auto rows = co_await std::move(loading);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  auto preparing = prepare_mcp_node_runtime(rt, shell);
  auto prepared = co_await std::move(preparing);
  std::optional<McpNodeRuntime> node;
  // A failed preparation is not fatal here: the rows are still tried, with no Node runtime given.
  if (prepared) node = std::move(*prepared);
  auto profile_dir = managed_browser_profile_dir(shell);
  if (!profile_dir) co_return std::unexpected(std::move(profile_dir.error()));

  for (const auto& row : *rows) {
    if (row.plugin_id == kBrowserPluginId && !is_current_browser_command(row.command, row.args, *profile_dir)) {
      // The result of marking is ignored so that a failed write for one plugin does not keep the
      // remaining ones from connecting.
      auto marking = mark_plugin_status(services.storage.writer(), row.plugin_id, "needs_config",
                                        std::string(kOutdatedBrowser), 0);
      (void)co_await std::move(marking);
      continue;
    }
    auto connecting = connect_persisted_config(services, row, node);
    auto connected = co_await std::move(connecting);
    if (connected) continue;
    auto marking = mark_plugin_status(services.storage.writer(), row.plugin_id, "needs_config", connected.error(), 0);
    (void)co_await std::move(marking);
    push_market_event("auto_connect", row.plugin_id, "warn", "MCP 自动连接失败，请重新检查配置。");
  }
  co_return Text<void>{};
}

runtime::Task<void> auto_connect_at_startup(runtime::Runtime& rt, const platform::Shell& shell,
                                            std::shared_ptr<storage::StorageEngine> storage,
                                            std::shared_ptr<mcp::secret_store::McpSecretStore> secrets,
                                            std::shared_ptr<mcp::SharedMcpManager> manager) {
  // The services are built from the dereferenced pointers, so the shared pointers held as
  // parameters keep the engine and the manager alive for the whole run. The runtime and the shell
  // are plain references and must outlive this task.
  McpServices services{*storage, std::move(secrets), *manager, rt.blocking().get_executor()};
  auto running = mcp_connect_auto_enabled_plugins(rt, shell, services);
  if (auto ran = co_await std::move(running); !ran) warn_run_failed();
}

}  // namespace orvane::mcp::market

/*
 * Each operation runs as one locked sequence: find the plugin, check its status, change the stored
 * data, then push a market event. The new status is set on the copy already in hand instead of
 * being read again. Both come last, so a failed step returns its error without announcing success.
 */
#include "mcp/market/draft_install.hpp"

#include "mcp/manager.hpp"
#include "mcp/market/persisted.hpp"
#include "mcp/secret_store.hpp"
#include "storage/engine.hpp"

namespace orvane::mcp::market {

runtime::Task<Text<McpMarketPlugin>> install_draft_persisted(storage::StorageEngine& storage, std::string plugin_id) {
  // Held until the coroutine ends, across its awaits, so no other holder of this lock can change
  // the plugin between the status check and the write.
  auto lifecycle = co_await mcp::plugin_lifecycle_lock().lock();
  auto finding = find_market_plugin(&storage.pool(), plugin_id);
  auto plugin = co_await std::move(finding);
  if (!plugin) co_return plugin;
  if (plugin->status == McpPluginStatus::Unavailable) co_return std::unexpected("MCP 插件当前不可用: " + plugin_id);
  // Taken from the catalog entry alone; a row already stored is not consulted.
  auto draft = plugin_config_draft(*plugin);
  PersistedMcpConfig row;
  row.plugin_id = row.server_name = plugin->id;
  row.transport = plugin->transport;
  row.command = draft.command;
  row.args = draft.args;
  row.status = "draft";
  row.auto_connect = false;
  auto saving = save_persisted_config(storage.writer(), *plugin, row);
  if (auto saved = co_await std::move(saving); !saved) co_return std::unexpected(std::move(saved.error()));
  plugin->status = McpPluginStatus::Draft;
  push_market_event("draft", plugin->id, "ok", "已安装 MCP：" + plugin->display_name + "。");
  co_return plugin;
}

runtime::Task<Text<McpMarketPlugin>> remove_draft_persisted(storage::StorageEngine& storage,
                                                            mcp::secret_store::McpSecretStore& secrets,
                                                            std::string plugin_id) {
  auto lifecycle = co_await mcp::plugin_lifecycle_lock().lock();
  auto finding = find_market_plugin(&storage.pool(), plugin_id);
  auto plugin = co_await std::move(finding);
  if (!plugin) co_return plugin;
  if (plugin->status == McpPluginStatus::Enabled) co_return std::unexpected(std::string("请先停用 MCP，再卸载。"));
  auto loading = load_persisted_config(storage.pool(), plugin_id);
  auto stored = co_await std::move(loading);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // Secrets go first, while the row still lists their ids. If one deletion fails, both the row and
  // its references remain, so the removal can be tried again. Without a stored row this step is
  // skipped and the deletes below still run.
  if (*stored)
    for (const auto& [target, credential_id] : (*stored)->env_credential_refs)
      if (auto deleted = secrets.delete_secret(credential_id); !deleted)
        co_return std::unexpected(deleted.error().display());
  auto deleting = exec_with_params(storage.writer(), kDeleteCredentialsSql, {"mcp:" + plugin_id});
  if (auto done = co_await std::move(deleting); !done) co_return std::unexpected(std::move(done.error()));
  // The plugin row goes last because it holds the references a repeated removal would need.
  auto removing = exec_with_params(storage.writer(), kDeleteRowSql, {plugin_id});
  if (auto done = co_await std::move(removing); !done) co_return std::unexpected(std::move(done.error()));
  plugin->status = McpPluginStatus::Market;
  push_market_event("remove_draft", plugin->id, "ok", "已卸载 MCP：" + plugin->display_name + "。");
  co_return plugin;
}

}  // namespace orvane::mcp::market

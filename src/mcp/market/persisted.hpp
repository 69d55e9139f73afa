// Stored MCP plugin configurations (table mcp_plugin_configs): the one path
// by which the market sends SQL with parameters to the write actor, saving,
// loading and marking a row, and laying the stored rows over the catalog.
// Rows hold launch data and references to secrets, never a secret value.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/market/catalog.hpp"
#include "mcp/market/drafts.hpp"
#include "runtime/runtime.hpp"
#include "storage/fwd.hpp"

namespace orvane::mcp::market {

// Removing a server's stored row and the credentials of its connector.
inline constexpr std::string_view kDeleteRowSql = "DELETE FROM mcp_plugin_configs WHERE plugin_id = ?";
inline constexpr std::string_view kDeleteCredentialsSql = "DELETE FROM connector_credentials WHERE connector = ?";

runtime::Task<Text<void>> exec_with_params(const storage::write_actor::WriteTx& writer, std::string_view sql,
                                           std::vector<nlohmann::json> params);

// Inserts or replaces the row; a re-save keeps source_kind,
// launch_fingerprint, enabled_at and created_at, and always clears last_error.
runtime::Task<Text<void>> save_persisted_config(const storage::write_actor::WriteTx& writer,
                                                const McpMarketPlugin& plugin, const PersistedMcpConfig& config);
runtime::Task<Text<std::optional<PersistedMcpConfig>>> load_persisted_config(storage::read_pool::ReadPool& pool,
                                                                             std::string plugin_id);
// Refuses "enabled" with no tools; "enabled" stamps enabled_at.
runtime::Task<Text<void>> mark_plugin_status(const storage::write_actor::WriteTx& writer, std::string plugin_id,
                                             std::string status, std::optional<std::string> last_error,
                                             std::uint32_t tool_count);

// A row of the overlay query as a catalog entry.
Text<McpMarketPlugin> row_to_market_plugin(const storage::sqlite::Statement& row);

// Rows unknown to `plugins` are appended; known entries take the row's
// status and tool count.
runtime::Task<Text<void>> apply_persisted_statuses(storage::read_pool::ReadPool& pool,
                                                   std::vector<McpMarketPlugin>& plugins);
// The snapshot, overlaid when a pool is given; "MCP 插件不存在: <id>" when absent.
runtime::Task<Text<McpMarketPlugin>> find_market_plugin(storage::read_pool::ReadPool* pool, std::string plugin_id);
// The overlaid snapshot, only draft, enabled, needs_config and failed entries.
runtime::Task<Text<std::vector<McpMarketPlugin>>> configured_installed_mcp_plugins(
    storage::read_pool::ReadPool& pool);

bool is_installed_status(McpPluginStatus status);

// The page's draft of one plugin: its overlaid catalog entry, resolved
// against its stored row.
runtime::Task<Text<McpPluginConfigDraft>> mcp_plugin_get_config_draft_impl(storage::read_pool::ReadPool& pool,
                                                                           std::string plugin_id);

}  // namespace orvane::mcp::market

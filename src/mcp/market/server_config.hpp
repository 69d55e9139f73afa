// A stored plugin row turned into the server configuration the MCP manager
// connects: every credential reference looked up in connector_credentials
// and read from the MCP secret store, a fresh OAuth access token for an
// OAuth plugin, and the launch command moved onto the managed Node runtime.
// Also the preparation of that runtime for MCP commands.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <optional>

#include "mcp/market/command_resolution.hpp"
#include "mcp/market/drafts.hpp"
#include "mcp/market/services.hpp"
#include "mcp/records.hpp"

namespace orvane::mcp::market {

// OAuth requests look their hosts up on `blocking`.
runtime::Task<Text<mcp::McpServerConfig>> build_server_config_from_persisted(
    storage::read_pool::ReadPool& pool, std::shared_ptr<mcp::secret_store::McpSecretStore> secrets,
    const PersistedMcpConfig& config, const std::optional<McpNodeRuntime>& node_runtime,
    boost::asio::any_io_executor blocking);

// The installed runtime when it is ready, else a full preparation.
runtime::Task<Text<McpNodeRuntime>> prepare_mcp_node_runtime(runtime::Runtime& rt, const platform::Shell& shell);

}  // namespace orvane::mcp::market

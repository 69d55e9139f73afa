// One OAuth authorization of a remote MCP plugin through the user's browser:
// the plugin and URL are checked against the catalog, the authorization
// server is discovered, a client is registered unless one was typed, the
// browser returns to the loopback callback, and the code is exchanged. The
// token set goes to the secret store, the client secret beside it, and the
// non-secret metadata to mcp_oauth_credentials. Nothing is stored before
// the exchange succeeds.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mcp/market/catalog.hpp"
#include "mcp/oauth.hpp"
#include "mcp/oauth/callback.hpp"
#include "mcp/oauth/status.hpp"
#include "platform/fwd.hpp"

namespace orvane::mcp::oauth {

struct McpOAuthAuthorizeRequest {
  std::string plugin_id;
  std::string remote_url;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::optional<std::vector<std::string>> scopes;
};

// An object with these keys (others ignored) or an array of all five.
Result<McpOAuthAuthorizeRequest> read_authorize_request(const nlohmann::json& value);

Text<void> validate_oauth_catalog_target(const market::McpMarketPlugin& plugin, std::string_view remote_url);
// Only blank entries are accepted: the catalog declares no scopes to ask for.
Text<std::vector<std::string>> validate_requested_scopes(const std::optional<std::vector<std::string>>& scopes);

runtime::Task<Text<void>> upsert_oauth_meta(storage::StorageEngine& storage, std::string plugin_id,
                                            std::string remote_url, std::string client_id,
                                            std::vector<std::string> granted_scopes, bool has_client_secret,
                                            std::string metadata_json);

// The metadata as stored: the RFC 8414 names first (null when absent), then
// every further member.
std::string metadata_json_text(const nlohmann::json& metadata);

runtime::Task<Text<McpOAuthStatus>> mcp_oauth_authorize_impl(
    storage::StorageEngine& storage, std::shared_ptr<mcp::secret_store::McpSecretStore> secrets,
    platform::Shell& shell, McpOAuthAuthorizeRequest request, Network network,
    std::chrono::steady_clock::duration callback_deadline = kCallbackDeadline);

}  // namespace orvane::mcp::oauth

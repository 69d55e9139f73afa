// A remote plugin's OAuth state: the non-secret metadata row of
// mcp_oauth_credentials (tokens are only in the MCP secret store), whether
// its stored token set can still give an access token, and the access token
// itself, refreshed when it is about to expire.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/fwd.hpp"
#include "mcp/market/catalog.hpp"
#include "mcp/oauth.hpp"
#include "runtime/runtime.hpp"
#include "storage/fwd.hpp"

namespace orvane::mcp::oauth {

using market::Text;

struct OAuthMetaRow {
  std::string authorization_server_url;
  std::string client_id;
  std::vector<std::string> granted_scopes;
  bool has_client_secret = false;
  std::string metadata_json;
};

struct McpOAuthStatus {
  std::string plugin_id;
  std::string status;  // "none", "authorized" or "expired_needs_reauth"
  std::vector<std::string> scopes;

  static McpOAuthStatus none(std::string plugin_id) { return {std::move(plugin_id), "none", {}}; }
};

nlohmann::ordered_json to_json(const McpOAuthStatus& status);

// "mcp-oauth-secret:" + the plugin id.
std::string client_secret_credential_id(std::string_view plugin_id);
std::uint64_t now_epoch_secs();

runtime::Task<Text<std::optional<OAuthMetaRow>>> load_oauth_meta(storage::read_pool::ReadPool& pool,
                                                                 std::string plugin_id);
runtime::Task<Text<void>> exec_write(const storage::write_actor::WriteTx& writer, std::string_view sql,
                                     std::vector<nlohmann::json> params);

// An access token that has not expired, or an expired one with a refresh token.
bool stored_credentials_usable(const StoredCredentials& credentials);

runtime::Task<Text<McpOAuthStatus>> oauth_status_impl(storage::StorageEngine& storage,
                                                      std::shared_ptr<mcp::secret_store::McpSecretStore> secrets,
                                                      std::string plugin_id);

// True exactly when the plugin's OAuth state is "authorized".
runtime::Task<Text<bool>> oauth_credentials_available(storage::StorageEngine& storage,
                                                      std::shared_ptr<mcp::secret_store::McpSecretStore> secrets,
                                                      std::string plugin_id);

// True when the plugin has a metadata row.
runtime::Task<Text<bool>> oauth_is_configured(storage::read_pool::ReadPool& pool, std::string plugin_id);

// A currently valid access token; the stored metadata is used unless it lacks
// an endpoint, and a refresh saves the new token set.
runtime::Task<Text<std::string>> acquire_access_token(storage::read_pool::ReadPool& pool,
                                                      std::shared_ptr<mcp::secret_store::McpSecretStore> secrets,
                                                      std::string plugin_id, Network network);

}  // namespace orvane::mcp::oauth

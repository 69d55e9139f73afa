// A plugin's OAuth token set in the MCP secret store, under the account
// "mcp-oauth:<plugin>", as the OAuth manager's credential store. Created
// afresh for each use; each operation is one secret-store call.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "mcp/fwd.hpp"
#include "mcp/oauth.hpp"

namespace orvane::mcp::oauth_store {

// "mcp-oauth:" + the plugin id.
std::string oauth_credential_id(std::string_view plugin_id);

class KeyringCredentialStore final : public oauth::CredentialStore {
 public:
  KeyringCredentialStore(std::shared_ptr<secret_store::McpSecretStore> secrets, std::string_view plugin_id)
      : account_(oauth_credential_id(plugin_id)), secrets_(std::move(secrets)) {}

  // None when the entry does not exist.
  oauth::OAuthResult<std::optional<oauth::StoredCredentials>> load() override;
  oauth::OAuthResult<void> save(const oauth::StoredCredentials& credentials) override;
  // A missing entry is no failure.
  oauth::OAuthResult<void> clear() override;

 private:
  std::string account_;
  std::shared_ptr<secret_store::McpSecretStore> secrets_;
};

}  // namespace orvane::mcp::oauth_store

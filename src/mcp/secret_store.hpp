// Where every MCP secret lives: one credential-store item per account under
// the service "orvane.mcp" (typed-in inputs "mcp:<plugin>:<key>", OAuth token
// sets "mcp-oauth:<plugin>", client secrets "mcp-oauth-secret:<plugin>").
// Database rows only ever hold the account names. One instance is shared by
// all commands and tasks; it keeps no state and no cache.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "contracts/error.hpp"
#include "platform/fwd.hpp"

namespace orvane::mcp::secret_store {

inline constexpr std::string_view kMcpSecretService = "orvane.mcp";

class McpSecretStore {
 public:
  virtual ~McpSecretStore() = default;
  // Creates or overwrites the entry.
  virtual Result<void> set_secret(std::string_view key, std::string_view value) = 0;
  // A missing entry is InvalidInput "MCP 密钥不存在，请重新填写配置。".
  virtual Result<std::string> get_secret(std::string_view key) = 0;
  // Deleting an entry that does not exist succeeds.
  virtual Result<void> delete_secret(std::string_view key) = 0;
};

// True for the error `get_secret` gives for an entry that does not exist.
bool is_missing_secret(const OrvaneError& error);

class SystemMcpSecretStore final : public McpSecretStore {
 public:
  explicit SystemMcpSecretStore(std::shared_ptr<platform::CredentialStore> store) : store_(std::move(store)) {}

  Result<void> set_secret(std::string_view key, std::string_view value) override;
  Result<std::string> get_secret(std::string_view key) override;
  Result<void> delete_secret(std::string_view key) override;

 private:
  std::shared_ptr<platform::CredentialStore> store_;
};

}  // namespace orvane::mcp::secret_store

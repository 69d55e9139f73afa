/*
 * Stores one secret and the database row that refers to it under a single account string, which is
 * also the id returned for use in a configuration's references. The secret store is called
 * directly, then the row is written through the writer and awaited.
 */
#include "mcp/market/credentials.hpp"

#include <nlohmann/json.hpp>

#include "mcp/import/persistence.hpp"
#include "mcp/market/persisted.hpp"
#include "mcp/secret_store.hpp"

namespace orvane::mcp::market {

runtime::Task<Text<std::string>> store_mcp_credential(const storage::write_actor::WriteTx& writer,
                                                      mcp::secret_store::McpSecretStore& secrets,
                                                      std::string plugin_id, std::string key, std::string value) {
  // Plugin "abc" with key "api_key" gives "mcp:abc:api_key". build_persisted_config builds the
  // same string, so the two must change together.
  const std::string account = "mcp:" + plugin_id + ":" + key;
  if (auto stored = secrets.set_secret(account, value); !stored) co_return std::unexpected(stored.error().display());
  // Sorted keys: account, key, plugin_id, provider, service.
  const nlohmann::json locator = {{"account", account},
                                  {"key", key},
                                  {"plugin_id", plugin_id},
                                  {"provider", "system_keyring"},
                                  {"service", std::string(mcp::secret_store::kMcpSecretService)}};
  // The second value is the string remove_draft_persisted passes when it deletes a plugin's
  // credential rows.
  std::vector<nlohmann::json> params = {account, "mcp:" + plugin_id, locator.dump()};
  auto writing = exec_with_params(writer, import::kCredentialUpsertSql, std::move(params));
  if (auto written = co_await std::move(writing); !written) co_return std::unexpected(std::move(written.error()));
  co_return account;
}

}  // namespace orvane::mcp::market

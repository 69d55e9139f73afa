// The official MCP Registry as the market reads it: the server list read
// leniently (unknown keys skipped, null as missing, a wrong type fails the
// whole answer), the conversion of one server entry into a catalog record
// with its keyword rules, and the fetch of the list under the registry base
// address (built in, overridden by ORVANE_MCP_REGISTRY_URL).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mcp/market/catalog.hpp"
#include "runtime/runtime.hpp"

namespace orvane::mcp::market {

struct RegistryRemote {
  std::optional<std::string> type;
  std::optional<std::string> url;
  std::optional<nlohmann::json> headers;
};

struct RegistryPackage {
  std::optional<std::string> registry_name;
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> runtime_hint;
};

struct RegistryRepository {
  std::optional<std::string> url;
  std::optional<std::string> source;
};

struct RegistryServer {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> title;
  std::optional<std::string> version;
  std::optional<RegistryRepository> repository;
  std::optional<std::vector<RegistryRemote>> remotes;
  std::optional<std::vector<RegistryPackage>> packages;
};

struct RegistryServerEntry {
  RegistryServer server;
  std::optional<nlohmann::json> meta;  // "_meta"
};

struct RegistryServersResponse {
  std::vector<RegistryServerEntry> servers;
};

// The reader's text on a wrong type or a missing required key.
Text<RegistryServersResponse> read_registry_servers(const nlohmann::json& value);

inline constexpr std::string_view kDefaultRegistryBaseUrl = "https://registry.modelcontextprotocol.io";
// ORVANE_MCP_REGISTRY_URL when set and not empty, else the built-in address;
// trailing "/" removed.
std::string registry_base_url();

bool registry_entry_is_latest(const RegistryServerEntry& entry);
McpRiskLevel registry_risk_level(const RegistryServer& server);
McpMarketPlugin registry_entry_to_plugin(const RegistryServerEntry& entry);

// GET <base>/v0.1/servers?limit=<limit>, the latest entries converted in
// their order; a failed request, an error status or an unreadable body is
// its text.
runtime::Task<Text<std::vector<McpMarketPlugin>>> fetch_registry_plugins(std::uint32_t limit);

// The page's limit: absent 50, 0 gives 1, above 100 gives 100.
std::uint32_t clamp_market_limit(std::optional<std::uint32_t> limit);

struct McpMarketSyncResult {
  std::string source;
  std::vector<McpMarketPlugin> plugins;
  bool fallback_used = false;
  std::string ranking_basis;
};

nlohmann::ordered_json to_json(const McpMarketSyncResult& result);

// Refreshes the registry cache; a registry failure falls back to the current
// catalog and leaves the cache as it was. One market event either way.
runtime::Task<Text<McpMarketSyncResult>> sync_remote_market(std::optional<std::uint32_t> limit);

}  // namespace orvane::mcp::market

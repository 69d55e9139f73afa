// What a catalog plugin needs before it can run: the configuration draft
// (launch command and arguments from the command preview, the variables that
// carry its secrets, the inputs the page asks for, the approval policy and
// notes), the same draft resolved against a stored row that did not come
// from the catalog, and what an imported configuration's source said about
// authentication. Also the reader of one stored configuration row and the
// small checks on stored credentials and bundle values.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mcp/market/catalog.hpp"
#include "runtime/runtime.hpp"
#include "storage/fwd.hpp"

namespace orvane::contracts::error {
class OrvaneError;
}

namespace orvane::mcp::market {

struct McpPluginRequiredInput {
  std::string key;
  std::string label;
  std::string input_type;
  bool required = false;
  bool secret = false;
  std::string help;
};

struct McpPluginConfigDraft {
  std::string plugin_id;
  std::string server_name;
  std::string transport;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::vector<std::string> env_placeholders;
  std::vector<McpPluginRequiredInput> required_inputs;
  std::string approval_policy;
  bool requires_secret_storage = false;
  std::vector<std::string> notes;
};

nlohmann::ordered_json to_json(const McpPluginRequiredInput& input);
nlohmann::ordered_json to_json(const McpPluginConfigDraft& draft);

// One stored row of mcp_plugin_configs as the enable path reads it.
struct PersistedMcpConfig {
  std::string plugin_id;
  std::string server_name;
  std::string transport = "stdio";
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env_credential_refs;
  nlohmann::json non_secret_inputs = nlohmann::json::object();
  std::string status;
  bool auto_connect = false;
  std::uint32_t tool_count = 0;
};

// The market's error texts: a JSON reader error as the reader's own message,
// every other error as its display text.
std::string map_err(const contracts::error::OrvaneError& error);

using SecretEnvPair = std::pair<std::string, std::string>;  // input key, variable

std::vector<SecretEnvPair> secret_env_vars_for(const McpMarketPlugin& plugin);
McpPluginConfigDraft plugin_config_draft(const McpMarketPlugin& plugin);

// The row must select plugin_id, server_name, transport, command, args_json,
// env_credential_refs, non_secret_inputs_json, status, auto_connect and
// tool_count.
Text<PersistedMcpConfig> row_to_persisted_config(const storage::sqlite::Statement& row);

std::vector<std::string> imported_credential_targets(const PersistedMcpConfig& config, std::string_view key);
bool imported_secret_is_configured(const PersistedMcpConfig& config, std::string_view key);
bool is_bundle_managed_server_id(std::string_view server_id);
bool value_contains_bundle_placeholder(std::string_view value);

// The catalog draft, or, for a stored row whose source is not the market,
// the row's launch and its missing credentials as secret inputs.
runtime::Task<Text<McpPluginConfigDraft>> resolved_plugin_config_draft(storage::read_pool::ReadPool& pool,
                                                                       const McpMarketPlugin& plugin);

enum class RegisteredAuthKind { NotRecorded, Unknown, Required, NotRequired };

struct RegisteredAuthRequirement {
  RegisteredAuthKind kind = RegisteredAuthKind::NotRecorded;
  bool has_verifiable_items = false;
};

runtime::Task<Text<RegisteredAuthRequirement>> registered_auth_requirement(storage::read_pool::ReadPool& pool,
                                                                           std::string plugin_id);

}  // namespace orvane::mcp::market

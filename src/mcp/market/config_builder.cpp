/*
 * Turns an enable request into a configuration ready to be saved. The resolved draft says what the
 * plugin needs, and the stored row supplies what the user does not type again. Required inputs and
 * argument placeholders are checked first and secrets are written last, so a missing input is
 * reported before the secret store is touched. Secrets reach the result only as credential ids
 * keyed by environment variable, while plain inputs are merged into a JSON object.
 */
#include "mcp/market/config_builder.hpp"

#include <algorithm>

#include "auth/unicode_text.hpp"
#include "mcp/market/credentials.hpp"
#include "mcp/market/persisted.hpp"
#include "mcp/secret_store.hpp"
#include "storage/engine.hpp"

namespace orvane::mcp::market {

namespace {

// A blank value counts as not provided, so clearing a field does not overwrite what is stored; "
// abc " yields "abc".
std::optional<std::string> provided(const McpPluginEnableRequest& request, const std::string& key) {
  auto it = request.input_values.find(key);
  if (it == request.input_values.end()) return std::nullopt;
  auto value = std::string(auth::trim_white_space(it->second));
  if (value.empty()) return std::nullopt;
  return value;
}

std::string missing(const McpPluginRequiredInput& input) { return "缺少必填配置: " + input.label; }

// A secret counts as configured when one of its catalog variables has a reference, or else when
// the mapping of an imported row is satisfied. For "github", the key "api_key" is looked up as
// GITHUB_PERSONAL_ACCESS_TOKEN.
bool configured_before(const McpMarketPlugin& plugin, const PersistedMcpConfig& stored,
                       const McpPluginRequiredInput& input) {
  if (!input.secret) return stored.non_secret_inputs.contains(input.key);
  for (const auto& [key, variable] : secret_env_vars_for(plugin))
    if (key == input.key && stored.env_credential_refs.contains(variable)) return true;
  return imported_secret_is_configured(stored, input.key);
}

// "<" + key with "_" as "-" + ">".
std::string placeholder_of(const std::string& key) {
  // "allowed_dir" becomes "<allowed-dir>", the spelling looked for in the arguments.
  std::string out = "<" + key + ">";
  std::ranges::replace(out, '_', '-');
  return out;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a value that contains the placeholder itself
  // cannot loop forever.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

runtime::Task<Text<BuiltPersistedConfig>> build_persisted_config(storage::StorageEngine& storage,
                                                                 mcp::secret_store::McpSecretStore& secrets,
                                                                 const McpMarketPlugin& plugin,
                                                                 const McpPluginEnableRequest& request) {
  auto resolving = resolved_plugin_config_draft(storage.pool(), plugin);
  auto draft = co_await std::move(resolving);
  if (!draft) co_return std::unexpected(std::move(draft.error()));
  auto loading = load_persisted_config(storage.pool(), plugin.id);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  const std::optional<PersistedMcpConfig>& stored = *loaded;

  std::optional<std::string> command;
  // For other transports the command stays empty, even if the draft has one.
  if (plugin.transport == "stdio") {
    if (!draft->command) co_return std::unexpected(std::string("缺少 MCP 启动命令"));
    command = draft->command;
  }

  // Optional inputs do not block the enable; a required one may come from this request or from an
  // earlier configuration.
  for (const auto& input : draft->required_inputs) {
    if (!input.required || provided(request, input.key)) continue;
    if (!stored || !configured_before(plugin, *stored, input)) co_return std::unexpected(missing(input));
  }

  // Starting from the stored object keeps settings the request does not mention; typed values then
  // replace theirs key by key.
  nlohmann::json non_secret = stored ? stored->non_secret_inputs : nlohmann::json::object();
  if (!non_secret.is_object()) non_secret = nlohmann::json::object();
  // Held apart from the plain inputs, because that object goes into the row as it is.
  std::map<std::string, std::string> secret_values;
  for (const auto& input : draft->required_inputs) {
    auto value = provided(request, input.key);
    if (!value) continue;
    if (input.secret)
      secret_values[input.key] = *value;
    else
      non_secret[input.key] = *value;
  }
  // An address typed now or stored earlier takes precedence over the catalog's.
  if (plugin.transport == "http" && plugin.remote_url && !non_secret.contains("remote_url"))
    non_secret["remote_url"] = *plugin.remote_url;

  std::vector<std::string> args = draft->args;
  for (auto& arg : args) {
    for (const auto& input : draft->required_inputs) {
      const std::string placeholder = placeholder_of(input.key);
      if (arg.find(placeholder) == std::string::npos) continue;
      // Arguments are part of the row in plain text. An argument with "<connection-url>" for the
      // secret input "connection_url" therefore refuses the whole enable.
      if (input.secret)
        co_return std::unexpected(plugin.display_name + " 需要把密钥放进命令参数，当前安全策略不允许这样启用。");
      auto typed = request.input_values.find(input.key);
      if (typed == request.input_values.end()) co_return std::unexpected(missing(input));
      replace_all(arg, placeholder, std::string(auth::trim_white_space(typed->second)));
    }
  }

  // Pairs of input key and target variable: the catalog's first, then the targets an import
  // recorded, then the name itself for placeholders still without a pair. If "TOKEN" is mapped to
  // A and B, the pairs are (TOKEN, A) and (TOKEN, B); unmapped, it is (TOKEN, TOKEN). Pairs whose
  // key has no typed secret are skipped in the loop below.
  std::vector<SecretEnvPair> targets = secret_env_vars_for(plugin);
  auto listed = [&](const SecretEnvPair& pair) { return std::ranges::find(targets, pair) != targets.end(); };
  if (stored)
    for (const auto& name : draft->env_placeholders)
      for (auto& target : imported_credential_targets(*stored, name))
        if (SecretEnvPair pair{name, target}; !listed(pair)) targets.push_back(std::move(pair));
  for (const auto& name : draft->env_placeholders)
    if (std::ranges::none_of(targets, [&](const SecretEnvPair& p) { return p.first == name; }))
      targets.emplace_back(name, name);

  BuiltPersistedConfig built;
  // References of secrets not typed again are carried over.
  std::map<std::string, std::string> references = stored ? stored->env_credential_refs : std::map<std::string, std::string>{};
  for (const auto& [key, target] : targets) {
    auto value = secret_values.find(key);
    if (value == secret_values.end()) continue;
    // Has to match the account store_mcp_credential builds, since the value saved for a rollback
    // is read under it.
    const std::string account = "mcp:" + plugin.id + ":" + key;
    // One key can fill several variables. The old value is read only on the first pass, because
    // after that the account already holds the new one.
    if (!built.replaced_secrets.contains(account)) {
      auto earlier = secrets.get_secret(account);
      // A missing entry is normal and recorded as none. Another read error stops here, before an
      // old value that could not be restored is overwritten.
      if (!earlier && !mcp::secret_store::is_missing_secret(earlier.error()))
        co_return std::unexpected(earlier.error().display());
      built.replaced_secrets[account] = earlier ? std::optional(std::move(*earlier)) : std::nullopt;
    }
    auto storing = store_mcp_credential(storage.writer(), secrets, plugin.id, key, value->second);
    auto id = co_await std::move(storing);
    if (!id) co_return std::unexpected(std::move(id.error()));
    references[target] = std::move(*id);
  }

  PersistedMcpConfig& config = built.config;
  config.plugin_id = config.server_name = plugin.id;
  config.transport = plugin.transport;
  config.command = std::move(command);
  config.args = std::move(args);
  config.env_credential_refs = std::move(references);
  config.non_secret_inputs = std::move(non_secret);
  // Nothing has been connected yet, so the row starts as a draft without tools.
  config.status = "draft";
  config.auto_connect = request.auto_connect;
  config.tool_count = 0;
  co_return built;
}

}  // namespace orvane::mcp::market

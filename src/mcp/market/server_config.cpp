/*
 * Builds a connectable server configuration from a stored plugin row and obtains the Node runtime
 * that launch commands use. The build resolves credential references into variables or headers,
 * adds plain inputs, picks the transport and last applies the managed runtime to the finished
 * server. The variable map is shared between these steps: it becomes the server's environment and
 * can also supply the bearer token of an HTTP server. The first failure ends the build with its
 * text, so no partial configuration is returned.
 */
#include "mcp/market/server_config.hpp"

#include <nlohmann/json.hpp>

#include "mcp/market/browser.hpp"
#include "mcp/oauth/status.hpp"
#include "mcp/secret_store.hpp"
#include "platform_node_runtime/preparation.hpp"
#include "storage/named_row.hpp"

namespace orvane::mcp::market {

namespace {

// Marks a credential target as a request header: "HTTP_HEADER::X-Api-Key" sets the header
// "X-Api-Key", while a target without the prefix names an environment variable.
constexpr std::string_view kHeaderPrefix = "HTTP_HEADER::";
constexpr std::string_view kCredentialRowSql = "SELECT id FROM connector_credentials WHERE id = ?";
// Bundle bearer tokens are stored under this target.
constexpr std::string_view kBearerTarget = "AUTHORIZATION";

// An input of another type counts as missing; a number stored under the key gives nothing.
std::optional<std::string> string_input(const PersistedMcpConfig& config, const char* key) {
  auto it = config.non_secret_inputs.find(key);
  if (it == config.non_secret_inputs.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

const McpMarketPlugin* curated_entry(std::string_view id) {
  for (const auto& plugin : curated_market_plugins())
    if (plugin.id == id) return &plugin;
  return nullptr;
}

// Inputs the catalog maps to variables but that are not secret (Kingdee's
// server, account and user) are kept as plain inputs; the server still reads
// them from its environment.
void add_plain_mapped_inputs(const PersistedMcpConfig& config, mcp::StringMap& env) {
  const McpMarketPlugin* plugin = curated_entry(config.plugin_id);
  // A plugin outside the curated list has no known mapping, so its environment stays as it was.
  if (!plugin) return;
  for (const auto& [key, variable] : secret_env_vars_for(*plugin))
    if (auto value = string_input(config, key.c_str()); value && !env.contains(variable)) env[variable] = *value;
}

}  // namespace

runtime::Task<Text<mcp::McpServerConfig>> build_server_config_from_persisted(
    storage::read_pool::ReadPool& pool, std::shared_ptr<mcp::secret_store::McpSecretStore> secrets,
    const PersistedMcpConfig& config, const std::optional<McpNodeRuntime>& node_runtime,
    boost::asio::any_io_executor blocking) {
  mcp::StringMap env, headers;
  for (const auto& [target, credential_id] : config.env_credential_refs) {
    // Declared inside the loop so that each reference starts as not found. The callback sets it by
    // reference, which holds across the await because the variable lives in the coroutine's frame.
    bool found = false;
    storage::RowFn on_row = [&](const storage::sqlite::Statement&) -> Result<void> {
      found = true;
      return {};
    };
    auto looking = storage::for_each_row(pool, kCredentialRowSql, {nlohmann::json(credential_id)}, std::move(on_row));
    if (auto looked = co_await std::move(looking); !looked) co_return std::unexpected(looked.error().display());
    if (!found) co_return std::unexpected(std::string("MCP 密钥不存在，请重新填写配置。"));
    // The store is asked only after the row is known to exist, so a dangling reference gets the
    // message that asks for the configuration to be filled in again.
    auto secret = secrets->get_secret(credential_id);
    if (!secret) co_return std::unexpected(secret.error().display());
    if (target.size() >= kHeaderPrefix.size() && target.starts_with(kHeaderPrefix))
      headers[target.substr(kHeaderPrefix.size())] = std::move(*secret);
    else
      env[target] = std::move(*secret);
  }
  // Has to follow the credential loop: it fills only names that are still free, so a stored secret
  // wins over a plain input for the same variable.
  add_plain_mapped_inputs(config, env);
  if (config.plugin_id == kBrowserPluginId) add_browser_environment(env);

  mcp::McpServerConfig server;
  server.name = config.server_name;
  server.auto_connect = config.auto_connect;
  server.tool_security_policy =
      config.plugin_id == "playwright" ? mcp::McpToolSecurityPolicy::BrowserScoped : mcp::McpToolSecurityPolicy::AllAsk;
  if (config.transport == "stdio") {
    if (!config.command) co_return std::unexpected(std::string("缺少 MCP 启动命令"));
    server.transport = mcp::StdioTransport{*config.command, config.args, string_input(config, "cwd")};
  } else if (config.transport == "http" || config.transport == "sse") {
    auto url = string_input(config, "remote_url");
    if (!url) co_return std::unexpected(std::string("缺少远程 MCP 地址"));
    if (config.transport == "sse") {
      // SSE gets the headers alone; the token choice below applies only to "http".
      server.transport = mcp::SseTransport{*url, headers};
    } else {
      // The token comes from OAuth if it is configured, else from AUTHORIZATION, else from the
      // first variable. With API_KEY and ZONE set and no OAuth, API_KEY is sent. An empty
      // environment leaves the token unset.
      auto checking = mcp::oauth::oauth_is_configured(pool, config.plugin_id);
      auto oauth = co_await std::move(checking);
      if (!oauth) co_return std::unexpected(std::move(oauth.error()));
      std::optional<std::string> token;
      if (*oauth) {
        auto acquiring = mcp::oauth::acquire_access_token(pool, secrets, config.plugin_id,
                                                          mcp::oauth::Network::on(blocking));
        auto acquired = co_await std::move(acquiring);
        // A failed acquisition ends the build; it does not fall through to a token from the
        // environment.
        if (!acquired) co_return std::unexpected(std::move(acquired.error()));
        token = std::move(*acquired);
      } else if (auto bearer = env.find(std::string(kBearerTarget)); bearer != env.end()) {
        token = bearer->second;
      } else if (!env.empty()) {
        token = env.begin()->second;  // the first name in ascending order
      }
      server.transport = mcp::StreamableHttpTransport{*url, std::move(token), headers};
    }
  } else {
    co_return std::unexpected("暂不支持 MCP 连接方式: " + config.transport);
  }
  // Moved out only now, because the token choice above still reads the map.
  if (!env.empty()) server.env = std::move(env);
  // Runs last because it adjusts the launch command, which exists only once the transport is set.
  if (auto applied = apply_managed_node_runtime(server, node_runtime); !applied)
    co_return std::unexpected(std::move(applied.error()));
  co_return server;
}

runtime::Task<Text<McpNodeRuntime>> prepare_mcp_node_runtime(runtime::Runtime& rt, const platform::Shell& shell) {
  auto reusing = platform_node_runtime::reuse_platform_node_runtime(rt, shell);
  auto reused = co_await std::move(reusing);
  // An error while reusing and a runtime that is not there are handled alike: both go on to the
  // full preparation, and only that one's error is returned. The two stars unwrap the result and
  // then the optional.
  if (reused && *reused) co_return McpNodeRuntime::try_from(**reused);
  auto preparing = platform_node_runtime::prepare_platform_node_runtime(rt, shell);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(prepared.error().display());
  co_return McpNodeRuntime::try_from(*prepared);
}

}  // namespace orvane::mcp::market

/*
 * Turns one catalog entry into the text of an mcpServers JSON document. The entry is looked up by
 * id, refused if its id is reserved, resolved to a config draft, and then written as a command or
 * a remote server depending on its transport. Each failure comes back as a text.
 */
#include "mcp/market/catalog_document.hpp"

#include <nlohmann/json.hpp>

#include "mcp/market/drafts.hpp"
#include "mcp/market/persisted.hpp"
#include "storage/engine.hpp"

namespace orvane::mcp::market {

bool is_reserved_plugin_id(std::string_view id) { return id == "playwright" || id.starts_with("bundle-"); }

// The id is taken by value so that the coroutine frame owns it across the suspensions.
runtime::Task<Text<std::string>> catalog_mcp_json(storage::StorageEngine& storage, std::string plugin_id) {
  using nlohmann::json;
  auto finding = find_market_plugin(&storage.pool(), plugin_id);
  auto plugin = co_await std::move(finding);
  if (!plugin) co_return std::unexpected(std::move(plugin.error()));
  if (is_reserved_plugin_id(plugin->id))
    co_return std::unexpected("Orvane 托管的 MCP 服务不能通过普通配置导入覆盖: " + plugin->id);
  auto resolving = resolved_plugin_config_draft(storage.pool(), *plugin);
  auto draft = co_await std::move(resolving);
  if (!draft) co_return std::unexpected(std::move(draft.error()));

  json server;  // sorted keys
  if (plugin->transport == "stdio") {
    if (!draft->command) co_return std::unexpected(std::string("目录条目缺少启动命令"));
    json env = json::object();
    // Only a reference is written, not a value: the name API_KEY gives "API_KEY": "${API_KEY}".
    for (const auto& name : draft->env_placeholders) env[name] = "${" + name + "}";
    server = {{"args", draft->args}, {"autoConnect", true}, {"command", *draft->command}, {"env", std::move(env)}};
  } else {
    if (!plugin->remote_url) co_return std::unexpected(std::string("目录条目缺少远程 MCP 地址"));
    json headers = json::object();
    // Any auth type but exactly "none", even an empty one, gets the placeholder header.
    if (plugin->auth_type != "none") headers["Authorization"] = "${MCP_AUTHORIZATION}";
    server = {{"autoConnect", true},
              {"headers", std::move(headers)},
              {"type", plugin->transport == "sse" ? "sse" : "http"},
              {"url", *plugin->remote_url}};
  }
  json document;
  document["mcpServers"][plugin->id] = std::move(server);
  try {
    // dump() throws on text that is not valid UTF-8; the handler turns that into an error result.
    co_return document.dump();
  } catch (const json::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

}  // namespace orvane::mcp::market

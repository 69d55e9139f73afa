/*
 * Turns server configurations into the text of an mcp.json document. Each configuration becomes an
 * entry with either its command or its url side filled, according to its transport, and then a
 * JSON object whose keys stay in the order written here. A sorted map between the two steps orders
 * the names. A failure while the text is dumped becomes an error result.
 */
#include "mcp/config_file.hpp"

#include <array>
#include <map>

namespace orvane::mcp::config_file {

namespace {

using nlohmann::ordered_json;

std::string_view transport_text(McpJsonTransport transport) {
  // The enumerator's value is the index, so the array must follow the declaration order of
  // McpJsonTransport.
  constexpr std::array<std::string_view, 4> kNames = {"stdio", "sse", "streamable_http", "http"};
  return kNames[static_cast<std::size_t>(transport)];
}

McpJsonServer entry_of(const McpServerConfig& config) {
  McpJsonServer entry;
  if (config.env) entry.env = *config.env;
  entry.auto_connect = config.auto_connect;
  if (const auto* stdio = std::get_if<StdioTransport>(&config.transport)) {
    entry.command = stdio->command;
    entry.args = stdio->args;
    entry.transport = McpJsonTransport::Stdio;
  } else if (const auto* sse = std::get_if<SseTransport>(&config.transport)) {
    entry.url = sse->url;
    entry.headers = sse->headers;
    entry.transport = McpJsonTransport::Sse;
  } else {
    const auto& http = std::get<StreamableHttpTransport>(config.transport);
    entry.url = http.url;
    entry.headers = http.headers;
    // Replaces a configured header of exactly this name; other letter cases stay.
    if (http.auth_token) entry.headers["Authorization"] = "Bearer " + *http.auth_token;
    entry.transport = McpJsonTransport::StreamableHttp;
  }
  return entry;
}

ordered_json strings(const StringMap& map) {
  ordered_json out = ordered_json::object();
  for (const auto& [key, value] : map) out[key] = value;
  return out;
}

ordered_json to_json(const McpJsonServer& entry) {
  // The one of command and url that does not apply is written as null, not left out: a stdio entry
  // has "url": null.
  return {{"command", entry.command ? ordered_json(*entry.command) : ordered_json(nullptr)},
          {"args", entry.args},
          {"env", strings(entry.env)},
          {"url", entry.url ? ordered_json(*entry.url) : ordered_json(nullptr)},
          {"transport", transport_text(entry.transport)},
          {"headers", strings(entry.headers)},
          {"autoConnect", entry.auto_connect}};
}

}  // namespace

Result<std::string> serialize_mcp_json(const std::vector<McpServerConfig>& configs) {
  std::map<std::string, McpJsonServer> servers;
  // emplace would keep the first of two equal names; insert_or_assign lets the later one win.
  for (const auto& config : configs) servers.insert_or_assign(config.name, entry_of(config));
  ordered_json entries = ordered_json::object();
  for (const auto& [name, entry] : servers) entries[name] = to_json(entry);
  ordered_json document = {{"mcpServers", std::move(entries)}};
  try {
    // dump throws on a string that is not valid UTF-8, such as an argument with a stray 0xFF byte.
    return document.dump(2);
  } catch (const std::exception& e) {
    return fail(OrvaneError::internal(std::string("mcp.json 序列化失败: ") + e.what()));
  }
}

}  // namespace orvane::mcp::config_file

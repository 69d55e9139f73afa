// The MCP vocabulary: a server's configuration (read from JSON, object or
// array form, never written back) and the records a server sends back (tools,
// call results), written as JSON with a fixed member order. Plain values.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "contracts/error.hpp"

namespace orvane::mcp {

using Json = nlohmann::json;
using StringMap = std::map<std::string, std::string>;

struct StdioTransport {
  std::string command;
  std::vector<std::string> args;
  // Left unset, the child's spec gets no working directory at all, which is not the same as an
  // empty path.
  std::optional<std::string> cwd;
};

struct SseTransport {
  std::string url;
  StringMap headers;
};

struct StreamableHttpTransport {
  std::string url;
  // The HTTP connect treats an empty token like a missing one, so no bearer token is set from "".
  std::optional<std::string> auth_token;
  StringMap headers;
};

using McpTransport = std::variant<StdioTransport, SseTransport, StreamableHttpTransport>;

enum class McpToolSecurityPolicy { AllAsk, BrowserScoped };

struct McpServerConfig {
  std::string name;
  McpTransport transport;
  bool auto_connect = false;
  // Applied on the stdio path only, on top of the environment policy, so a name given here
  // replaces the policy's value.
  std::optional<StringMap> env;
  McpToolSecurityPolicy tool_security_policy = McpToolSecurityPolicy::AllAsk;
};

Result<McpTransport> read_transport(const Json& value);
Result<McpToolSecurityPolicy> read_policy(const Json& value);
Result<McpServerConfig> read_server_config(const Json& value);

struct McpServerCapabilities {
  std::string name;
  std::string version;
  // Stays null when the server's initialize result has no capabilities member.
  Json capabilities;
};

// Three-valued hints: unset means the server gave no boolean, which a reader must keep apart from
// an explicit false.
struct McpToolAnnotations {
  std::optional<bool> read_only_hint;
  std::optional<bool> destructive_hint;
  std::optional<bool> idempotent_hint;
};

struct McpToolInfo {
  std::string name;
  std::string description;
  Json input_schema;
  McpToolAnnotations annotations;
};

struct TextContent {
  std::string text;
};
struct ImageContent {
  std::string data;
  std::string mime_type;
};
struct ResourceContent {
  std::string uri;
  // Unset when the resource has no string "text", as opposed to a text that is empty.
  std::optional<std::string> text;
};
using McpContent = std::variant<TextContent, ImageContent, ResourceContent>;

struct McpToolResult {
  std::vector<McpContent> content;
  // Set when the tool itself reports failure; such a call still arrives as a successful Result
  // with its content.
  bool is_error = false;
};

nlohmann::ordered_json to_json(const McpToolInfo& tool);
nlohmann::ordered_json to_json(const McpContent& content);

}  // namespace orvane::mcp

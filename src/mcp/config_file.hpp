// The standard mcp.json document written from server configurations: one
// entry per server name ("mcpServers", names in byte order, a later
// configuration replacing an earlier one of the same name), every entry with
// its seven keys. The working directory and the tool policy are not written.
#pragma once

#include <string>
#include <vector>

#include "mcp/records.hpp"

namespace orvane::mcp::config_file {

enum class McpJsonTransport { Stdio, Sse, StreamableHttp, Http };

struct McpJsonServer {
  std::optional<std::string> command;
  std::vector<std::string> args;
  StringMap env;
  std::optional<std::string> url;
  McpJsonTransport transport = McpJsonTransport::Stdio;
  StringMap headers;
  bool auto_connect = false;
};

// Pretty-printed with two-space indentation, no final line break.
Result<std::string> serialize_mcp_json(const std::vector<McpServerConfig>& configs);

}  // namespace orvane::mcp::config_file

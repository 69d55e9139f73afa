// The MCP OAuth commands of the page: authorize a remote plugin through the
// browser and read its OAuth state. Each reads its arguments and calls the
// OAuth module in src/mcp/oauth/; failures answer the plain text.
#pragma once

#include <span>

#include "ipc/command_table.hpp"

namespace orvane::commands::mcp_oauth {

std::span<const ipc::CommandEntry> entries();

}  // namespace orvane::commands::mcp_oauth

// The MCP market commands of the page: the catalog alone, with the stored
// plugin states laid over it, only the configured plugins, the recent market
// events, the registry refresh and a plugin's configuration draft. Each reads
// its arguments and calls the market module in src/commands/mcp_market/;
// failures answer the plain error text.
#pragma once

#include <span>

#include "ipc/command_table.hpp"

namespace orvane::commands::mcp_market {

std::span<const ipc::CommandEntry> entries();

}  // namespace orvane::commands::mcp_market

// The MCP market commands of the page: the catalog alone, with the stored
// plugin states laid over it, only the configured plugins, the recent market
// events, the registry refresh and a plugin's configuration draft. Each reads
// its arguments and calls the market module in src/mcp/market/; failures
// answer the plain error text, the browser connector's a fault.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "contracts/desktop_fault.hpp"
#include "ipc/command_table.hpp"

namespace orvane::commands::mcp_market {

std::span<const ipc::CommandEntry> entries();

// The page's fault for a failed connector command; the text goes only to the log.
contracts::desktop_fault::ClientFaultV1 browser_chrome_fault(std::string message, std::string_view operation);

}  // namespace orvane::commands::mcp_market

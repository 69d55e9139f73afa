// The plugin market commands of the page: sync the market snapshot, list it
// with the install state, one plugin's detail (manifest and README at its
// pinned commit) and the plugins' icons. Each reads its arguments, resolves
// the data directory and calls the market module in src/plugin_market/; a
// failure text becomes the fault "OVX-CORE-9001" of its operation.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "contracts/desktop_fault.hpp"
#include "ipc/command_table.hpp"

namespace orvane::commands::plugin_market {

std::span<const ipc::CommandEntry> entries();

// The text wrapped as Other for `operation`, with no extra codes.
contracts::desktop_fault::ClientFaultV1 plugin_command_fault(std::string message, std::string_view operation);

}  // namespace orvane::commands::plugin_market

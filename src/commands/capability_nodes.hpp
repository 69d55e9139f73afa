// The capability node commands: the tool registry's capabilities projected as
// workflow nodes, listed or fetched by capability id. Failures are client
// faults of "capability_node.list" / "capability_node.get" whose message is
// dropped (neither answered nor logged).
#pragma once

#include <span>
#include <string_view>

#include "contracts/desktop_fault.hpp"
#include "ipc/command_table.hpp"

namespace orvane::commands::capability_nodes {

std::span<const ipc::CommandEntry> entries();

contracts::desktop_fault::ClientFaultV1 capability_node_fault(std::string message, std::string_view operation);

}  // namespace orvane::commands::capability_nodes

// The user-node commands: validating, saving and running a node. Each reads
// its arguments, calls the user-node service and answers a failure with a
// plain error text.
#pragma once

#include <span>

#include "ipc/command_table.hpp"

namespace orvane::commands::script_nodes {

std::span<const ipc::CommandEntry> entries();

}  // namespace orvane::commands::script_nodes

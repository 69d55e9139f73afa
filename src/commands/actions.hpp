// The workbench's write actions: review decisions, the kanban move and the
// answers to pending tool-call approvals.
#pragma once

#include <span>

#include "ipc/command_table.hpp"

namespace orvane::commands::actions {

std::span<const ipc::CommandEntry> entries();

}  // namespace orvane::commands::actions

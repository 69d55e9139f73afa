// The workbench's read-only commands: workflows and the overview figures,
// user nodes, the review queue, the kanban board and the data adapters.
#pragma once

#include <span>

#include "ipc/command_table.hpp"

namespace orvane::commands::queries {

std::span<const ipc::CommandEntry> entries();

}  // namespace orvane::commands::queries

// The goal commands: create, list, read the active goal, progress, complete,
// cancel, block and resume. Each runs one goal store operation and answers
// the goal (or the list, or null) or the failure's display text.
#pragma once

#include <span>

#include "ipc/command_table.hpp"

namespace orvane::commands::goal {

std::span<const ipc::CommandEntry> entries();

}  // namespace orvane::commands::goal

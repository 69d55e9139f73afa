// assistant_fallback_process: the AI node assistant's fallback for a node
// whose rules did not match. Answers the NodeOutput, or the error's display
// text as a plain string.
#pragma once

#include <span>

#include "ipc/command_table.hpp"

namespace orvane::commands::ai_assistant_commands {

std::span<const ipc::CommandEntry> entries();

}  // namespace orvane::commands::ai_assistant_commands

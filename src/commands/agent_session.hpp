// The agent session, provider and model commands.
#pragma once

#include <span>

#include "ipc/command_table.hpp"

namespace orvane::commands::agent_session {

std::span<const ipc::CommandEntry> entries();

}  // namespace orvane::commands::agent_session

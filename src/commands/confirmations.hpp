// The confirmation centre's commands: create, list the pending requests and
// resolve one (or, for a "script:" id, the review item it names).
#pragma once

#include <span>

#include "ipc/command_table.hpp"

namespace orvane::commands::confirmations {

std::span<const ipc::CommandEntry> entries();

}  // namespace orvane::commands::confirmations

// The Office capability commands: the per-format status and the Office
// environment check. Neither ever answers with a fault; every problem is
// inside the answer.
#pragma once

#include <span>

#include "ipc/command_table.hpp"

namespace orvane::commands::office_capability {

std::span<const ipc::CommandEntry> entries();

}  // namespace orvane::commands::office_capability

// The generative UI commands: the seven artifact commands, the composer for
// a finished answer and the execution of a UI action. Each reads its
// arguments and hands them to src/generative_ui/artifacts; failures come back
// as client faults of the step's operation.
#pragma once

#include <span>

#include "ipc/command_table.hpp"

namespace orvane::commands::generative_ui {

std::span<const ipc::CommandEntry> entries();

}  // namespace orvane::commands::generative_ui

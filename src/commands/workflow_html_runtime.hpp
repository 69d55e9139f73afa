// The HTML workflow runtime's two commands: its status, and exporting a
// package; both need the runtime that the setup hook started.
#pragma once

#include <span>

#include "ipc/command_table.hpp"

namespace orvane::commands::workflow_html_runtime {

std::span<const ipc::CommandEntry> entries();

}  // namespace orvane::commands::workflow_html_runtime

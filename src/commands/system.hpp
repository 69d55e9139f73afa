// Small system commands: where the data lives, showing the main window once
// the page has painted, and handing local paths to the system or an editor.
#pragma once

#include <span>

#include "ipc/command_table.hpp"

namespace orvane::commands::system {

std::span<const ipc::CommandEntry> entries();

}  // namespace orvane::commands::system

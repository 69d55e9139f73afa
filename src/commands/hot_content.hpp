// The content-package commands: the installed packages' status and one
// update run; failures answer the error's display text.
#pragma once

#include <span>

#include "ipc/command_table.hpp"

namespace orvane::commands::hot_content {

std::span<const ipc::CommandEntry> entries();

}  // namespace orvane::commands::hot_content

// The AI news command: the newest entries of the fixed feeds.
#pragma once

#include <span>

#include "ipc/command_table.hpp"

namespace orvane::commands::news {

std::span<const ipc::CommandEntry> entries();

}  // namespace orvane::commands::news

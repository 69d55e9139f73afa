// The chat sync commands of the page: one sync run, a cloud session's
// messages, and renaming or archiving a cloud session. Failures reach the
// page as plain texts.
#pragma once

#include <span>

#include "ipc/command_table.hpp"

namespace orvane::commands::chat_sync {

std::span<const ipc::CommandEntry> entries();

}  // namespace orvane::commands::chat_sync

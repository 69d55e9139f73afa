// The inquiry dialog's draft commands: save, get and delete a chat session's
// unfinished inquiry.
#pragma once

#include <span>

#include "ipc/command_table.hpp"

namespace orvane::commands::inquiry_drafts {

std::span<const ipc::CommandEntry> entries();

}  // namespace orvane::commands::inquiry_drafts

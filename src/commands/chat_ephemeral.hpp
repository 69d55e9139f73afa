// The ephemeral chat session commands: mark_session_ephemeral and
// finalize_ephemeral_session read their arguments and the signed-in owner,
// call chat::ephemeral and answer a failure with the error's display text.
#pragma once

#include <span>

#include "ipc/command_table.hpp"

namespace orvane::commands::chat_ephemeral {

std::span<const ipc::CommandEntry> entries();

}  // namespace orvane::commands::chat_ephemeral

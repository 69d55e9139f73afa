// The workflow designer's commands: drafts, names, revisions, deletion,
// creation from a chat session, the workflow's chat sessions and running a
// workflow on a folder. Each answers its result or a plain message text.
#pragma once

#include <span>

#include "ipc/command_table.hpp"

namespace orvane::commands::workflow_designer {

std::span<const ipc::CommandEntry> entries();

}  // namespace orvane::commands::workflow_designer

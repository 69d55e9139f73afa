// The one handler of every page command: exact lookup, inline commands on the
// calling (main) thread, every other command as its own task. Each call is
// answered exactly once unless the name is unknown, which is left to the shell.
#pragma once

#include <string>

#include "ipc/invocation.hpp"

namespace orvane::ipc {

// True when the name is in the table (the call is then answered through
// `respond`); false for an unknown name, leaving `respond` untouched.
bool dispatch_ipc_command(Context& ctx, std::string command, Json args, Responder respond);

struct CommandEntry;
// The same for an entry already looked up (null: unknown).
bool dispatch_entry(Context& ctx, const CommandEntry* entry, std::string command, Json args, Responder respond);

}  // namespace orvane::ipc

// Child-process commands for scripts that the user or a manifest names: the
// program is taken as one path, never split into words or given to a shell.
#pragma once

#include <string>

#include "runtime/child_process.hpp"

namespace orvane::process_utils {

// Exactly `program`, no arguments, environment and working directory
// inherited, left running when the handle is dropped. The caller adds
// arguments, environment and pipes; a missing program fails at spawn.
runtime::ChildSpec async_command_for_script(std::string program);

}  // namespace orvane::process_utils

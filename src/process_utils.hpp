// Child-process commands for scripts that the user or a manifest names, and
// the end of every process the application started. The program of a script
// is taken as one path, never split into words or given to a shell. Every
// child carries its owner's identity in its environment (see
// runtime::kOwnerVariable), and so does what it starts in turn, in whatever
// process group or session: at the exit those of this process are ended,
// and the next start with the same data folder ends those an earlier run
// left behind when it was killed before it could.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/child_process.hpp"

namespace orvane::process_utils {

// In the data folder: the identity of the run that last started there.
inline constexpr std::string_view kChildRecordFileName = "child-processes.owner";

// Exactly `program`, no arguments, environment and working directory
// inherited, left running when the handle is dropped. The caller adds
// arguments, environment and pipes; a missing program fails at spawn.
runtime::ChildSpec async_command_for_script(std::string program);

// SIGKILL to every process of this user whose environment names `owner`,
// until none is left (a process may still fork while it is being ended).
void end_processes_of(std::string_view owner);

// At the exit: ends what this process started and is still running.
void end_own_children();

// At the start, under the data folder's instance lock: ends what the run
// recorded in `record` left running if that run is gone, then records this one.
void end_children_of_earlier_run(const std::filesystem::path& record);

}  // namespace orvane::process_utils

// Restarting into the installed update: the process plugin's "restart" asks
// for it, the event loop ends as on quit (every service shuts down, the
// single-instance lock is released), and the entry then re-executes the
// installed executable with the same arguments and environment. Every
// descriptor above standard error is closed on exec, so nothing of the old
// process (the lock, the shell's port) is held when the new one starts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace orvane::platform::relaunch {

// Called once by the entry, before anything else reads them.
void remember_arguments(int argc, char** argv);

// Records the executable to start once the event loop has ended.
void request(std::filesystem::path executable);
std::optional<std::filesystem::path> requested();

// Replaces the process; returns the reason only when that failed.
std::string exec(const std::filesystem::path& executable);

}  // namespace orvane::platform::relaunch

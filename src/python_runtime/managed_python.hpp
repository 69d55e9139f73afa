// Where the managed Python interpreter lives and how it is switched. Under
// "runtimes/python" of the application data directory every installation is
// a folder of "installations"; "current.json" names the one in use, and
// "pending.json" with "current.json.replace-backup" make a switch survive an
// interruption at any step: every lookup first finishes or undoes it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <expected>
#include <variant>

#include "contracts/error.hpp"
#include "platform/fwd.hpp"
#include "runtime/fwd.hpp"

namespace orvane::python_runtime {

// The platform key of this build, in folder names, records and manifests.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

// The pointer record of "current.json" and "pending.json".
struct CurrentPythonRuntime {
  std::string dir_name;    // relative to the installations folder
  std::string executable;  // relative to the installation folder
};

// Not empty, not absolute, and every component a plain name ("." inside
// the path is dropped; a leading "." or any ".." is not plain).
bool is_safe_relative_path(std::string_view text);

// Strict JSON reading; the reader's text on failure.
std::expected<CurrentPythonRuntime, std::string> parse_pointer(std::string_view text);
// Two-space pretty JSON, keys in order, no final line feed.
std::string pointer_text(const CurrentPythonRuntime& pointer);

std::filesystem::path python_runtime_dir(const std::filesystem::path& data_dir);
std::filesystem::path python_installations_dir(const std::filesystem::path& data_dir);

// True when a pending pointer became current in this call.
Result<bool> recover_pending_python_runtime(const std::filesystem::path& data_dir);

struct ManagedPythonFound {
  std::filesystem::path path;  // not tested on disk
};
struct ManagedPythonBroken {
  std::string message;
};
struct ManagedPythonNotInstalled {};
using ManagedPythonCandidate = std::variant<ManagedPythonFound, ManagedPythonBroken, ManagedPythonNotInstalled>;

ManagedPythonCandidate managed_python_candidate(const std::filesystem::path& data_dir);
// The interpreter the current pointer names; none for any failure.
std::optional<std::filesystem::path> managed_python_executable(const std::filesystem::path& data_dir);
// The same, kept only when it is an existing regular file.
Result<std::optional<std::filesystem::path>> managed_python_executable_for_app(const platform::Shell& shell);

// Held by whoever checks, downloads and installs the managed runtime.
runtime::AsyncMutex& managed_python_prepare_lock();

}  // namespace orvane::python_runtime

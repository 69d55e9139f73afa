// Where the managed Python interpreter lives: "runtimes/python/current.json"
// under the application data directory names an installation folder and the
// interpreter inside it, both as safe relative paths.
#pragma once

#include <filesystem>
#include <optional>

#include "contracts/error.hpp"

namespace orvane::platform {
class Shell;
}

namespace orvane::python_runtime {

std::filesystem::path python_runtime_dir(const std::filesystem::path& data_dir);
std::filesystem::path python_installations_dir(const std::filesystem::path& data_dir);
// The interpreter the current pointer names, when it can be read and is safe.
std::optional<std::filesystem::path> managed_python_executable(const std::filesystem::path& data_dir);
// The same, kept only when it is an existing regular file; none when the
// runtime is not installed.
Result<std::optional<std::filesystem::path>> managed_python_executable_for_app(const platform::Shell& shell);

}  // namespace orvane::python_runtime

// The release self-check: prepare the agent runtime, probe the managed model,
// write the JSON report atomically and end the process with 0 or 2.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/fwd.hpp"
#include "runtime/runtime.hpp"

namespace orvane::startup::self_check {

// Writes the report (sorted keys, two-space indentation, no trailing line
// break) through a temporary sibling and a rename; the failure message otherwise.
std::optional<std::string> write_runtime_self_check_report(const std::filesystem::path& path,
                                                           const nlohmann::json& report);

// Runs the check and returns the exit status.
runtime::Task<int> run_runtime_self_check(app::AppState& state, std::filesystem::path report_path);

}  // namespace orvane::startup::self_check

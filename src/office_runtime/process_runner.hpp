// Every OfficeCLI start goes through here: one child in its own process group
// under a deadline (60 s by default, the whole group killed when it passes),
// with OfficeCLI's updater and colours off and, when this executable can be
// OfficeCLI's PDF exporter, the variables that the exporter needs. Also the
// reading of OfficeCLI's JSON answers and the stable error codes.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/error.hpp"
#include "office_runtime/preparation.hpp"
#include "runtime/runtime.hpp"

namespace orvane::office_runtime {

inline constexpr auto kDefaultDeadline = std::chrono::seconds(60);

struct OfficeProcessOutput {
  std::string stdout;  // UTF-8, invalid sequences replaced by U+FFFD
  std::string stderr;
  std::optional<std::int32_t> exit_code;  // absent when a signal ended it
  std::uint64_t elapsed_ms = 0;
  bool success = false;
};

// A non-zero exit is a result, never an error.
runtime::Task<Result<OfficeProcessOutput>> run_process_args(std::optional<std::chrono::milliseconds> deadline,
                                                            const std::filesystem::path& program,
                                                            const std::vector<std::string>& args,
                                                            const std::optional<std::filesystem::path>& cwd,
                                                            const std::optional<std::string>& input);

runtime::Task<Result<OfficeProcessOutput>> run_process_paths(const std::filesystem::path& program,
                                                             std::vector<std::string_view> args);

// run_process_args with a "command" stage log; refuses an empty command.
runtime::Task<Result<OfficeProcessOutput>> execute(std::optional<std::chrono::milliseconds> deadline,
                                                   const std::filesystem::path& program,
                                                   const std::vector<std::string>& args,
                                                   const std::optional<std::filesystem::path>& cwd,
                                                   const std::optional<std::string>& input);

runtime::Task<Result<OfficeProcessOutput>> validate(const PreparedOfficeRuntime& runtime,
                                                    const std::filesystem::path& document);

Result<nlohmann::json> parse_json_output(const OfficeProcessOutput& output);

// The first known code found in the error's display text, else
// "office_runtime_health_check_failed".
std::string_view stable_error_code(const OrvaneError& error);

}  // namespace orvane::office_runtime

// The process's command line: only the first argument after the program path
// is examined, for the release self-check option.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orvane::app::command_line {

inline constexpr const char* kSelfCheckOption = "--runtime-self-check-output";

struct Usage {
  std::string message;  // written to standard error
  int status;           // the process ends with it
};

// nullopt: start normally; a path: run the self-check; Usage: refuse.
std::variant<std::nullopt_t, std::string, Usage> parse_self_check(const std::vector<std::string>& args);

}  // namespace orvane::app::command_line

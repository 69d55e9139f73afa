// One step of a registered package run in the managed Python interpreter:
// the package is checked against its registration, then a small driver loads
// the package's script and calls the step's function with the input on
// standard input; its JSON result comes back on standard output.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "platform/fwd.hpp"
#include "runtime/runtime.hpp"
#include "workflow_html_runtime/package.hpp"

namespace orvane::workflow_html_runtime {

inline constexpr std::chrono::seconds kPythonStepTimeout{120};

struct WorkflowHtmlExecuteRequest {
  std::string package_dir;
  std::string package_token;
  std::string step_id;
  Json input;
};
Result<WorkflowHtmlExecuteRequest> read_execute_request(const Json& value);

struct WorkflowHtmlExecuteResponse {
  std::string workflow_id;
  std::string step_id;
  std::string user_name;
  Json output;
  std::string executed_at;
};
// Keys in ascending order, as the wire has them.
Json to_json(const WorkflowHtmlExecuteResponse& response);

struct WorkflowHtmlPreparedStep {
  WorkflowHtmlManifest manifest;
  WorkflowHtmlStep step;
  std::filesystem::path script_path;
};

// Without a data directory the registration is not checked.
Result<WorkflowHtmlPreparedStep> prepare_step_execution(const std::filesystem::path& package_dir,
                                                        std::string_view package_token, std::string_view step_id,
                                                        const std::optional<std::filesystem::path>& data_dir);

// Only the managed interpreter runs steps.
runtime::Task<Result<Json>> run_python_step(const platform::Shell& shell, WorkflowHtmlPreparedStep prepared,
                                            Json input);
runtime::Task<Result<Json>> run_python_step_with_executable(std::filesystem::path interpreter,
                                                            WorkflowHtmlPreparedStep prepared, Json input,
                                                            std::chrono::steady_clock::duration timeout);

}  // namespace orvane::workflow_html_runtime

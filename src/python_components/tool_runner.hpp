// Runs one tool of an installed component in the managed interpreter:
// "-S -m <module> <tool> <argument>", a cleared environment with the
// component's offline variables, both streams captured whole, killed at
// the time limit or when the caller gives up. Also the doc-AI environment
// that the agent process gets.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "contracts/error.hpp"
#include "platform/fwd.hpp"
#include "runtime/runtime.hpp"

namespace orvane::python_components {

struct PythonComponentToolOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool success = false;  // ended by itself with exit code 0
};

// 120 s; injectable for tests.
void set_tool_timeout_for_tests(std::chrono::milliseconds timeout);

runtime::Task<Result<PythonComponentToolOutput>> run_python_component_tool_with_runtime(
    std::filesystem::path interpreter, std::filesystem::path python_path, std::string module, std::string tool,
    std::string argument);
runtime::Task<Result<PythonComponentToolOutput>> run_python_component_tool(const platform::Shell& shell,
                                                                          std::string component, std::string label,
                                                                          std::string tool, std::string argument);
runtime::Task<Result<PythonComponentToolOutput>> run_doc_ai_tool(const platform::Shell& shell, std::string tool,
                                                                std::string argument);
runtime::Task<Result<PythonComponentToolOutput>> run_doc_ai_office_health(const platform::Shell& shell);
runtime::Task<Result<PythonComponentToolOutput>> run_doc_ai_pdf_text(const platform::Shell& shell,
                                                                    std::string argument);
runtime::Task<Result<PythonComponentToolOutput>> run_doc_ai_paddleocr(const platform::Shell& shell,
                                                                     std::string argument);

// ORVANE_DOC_AI_PYTHON, ORVANE_DOC_AI_PYTHONPATH and ORVANE_DOC_AI_MODULE,
// or nothing while the managed Python or the Office packages are missing.
Result<std::optional<std::vector<std::pair<std::string, std::string>>>> agent_doc_ai_env_for_app(
    const platform::Shell& shell);

}  // namespace orvane::python_components

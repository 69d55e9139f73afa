// The document tools: one handler for the eight tools, parameterised by the
// component tool it runs. The path argument and, for the two writing tools,
// every path inside the request file pass the project gate; the component
// then gets a private copy of the checked request, never the agent's file.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "contracts/error.hpp"
#include "platform/fwd.hpp"
#include "project_context/fwd.hpp"
#include "python_components/tool_runner.hpp"
#include "runtime/runtime.hpp"

namespace orvane::tools::tool_plugins {

// The tool plugins' access to the project gate: both checks give the
// canonical path inside an added project.
class DocAiAuthorization {
 public:
  explicit DocAiAuthorization(std::shared_ptr<project_context::ProjectContextManager> projects)
      : projects_(std::move(projects)) {}
  Result<std::filesystem::path> authorize_read(const std::filesystem::path& path) const;
  Result<std::filesystem::path> authorize_write(const std::filesystem::path& path) const;

 private:
  std::shared_ptr<project_context::ProjectContextManager> projects_;
};

// The authorized request path and, for "xlsx-write" and "pdf-annotate", the
// request with its path members replaced by their canonical forms.
struct AuthorizedDocAiRequest {
  std::filesystem::path path;
  std::optional<nlohmann::json> checked_request;
};

Result<std::string> required_path_arg(const nlohmann::json& arguments);
Result<AuthorizedDocAiRequest> authorize_doc_ai_request(std::string_view component_tool,
                                                        const DocAiAuthorization& authorization,
                                                        const std::string& path);
Result<nlohmann::json> read_doc_ai_request_json(const std::filesystem::path& path);
// Checks one pdf-annotate item and rewrites its two paths in place.
Result<void> validate_pdf_annotate_item_paths(nlohmann::json& item, const DocAiAuthorization& authorization);
Result<nlohmann::json> parse_component_output(std::string_view component_tool,
                                              const python_components::PythonComponentToolOutput& output);
runtime::Task<Result<python_components::PythonComponentToolOutput>> run_pdf_smart_read(
    const platform::Shell& shell, std::filesystem::path path);

// One call of a document tool.
runtime::Task<Result<nlohmann::json>> run_doc_ai_tool_call(const platform::Shell& shell, std::string component_tool,
                                                           DocAiAuthorization authorization,
                                                           nlohmann::json arguments);

}  // namespace orvane::tools::tool_plugins

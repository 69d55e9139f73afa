// The fifteen tool-plugin tools, registered at start-up whether or not the
// managed Python, its components or OfficeCLI are present: readiness is
// checked when a tool runs. Each registration is awaited; the first registry
// error ends the sequence and leaves the earlier tools in place.
#pragma once

#include <memory>
#include <string_view>

#include "contracts/error.hpp"
#include "platform/fwd.hpp"
#include "project_context/fwd.hpp"
#include "runtime/runtime.hpp"
#include "storage/fwd.hpp"
#include "tools/fwd.hpp"

namespace orvane::tools::tool_plugins {

inline constexpr std::string_view kOfficeCliVersion = "1.0.141";

runtime::Task<Result<void>> register_tool_plugin_tools(platform::Shell& shell, registry::ToolRegistry& registry,
                                                       std::shared_ptr<storage::StorageEngine> storage,
                                                       std::shared_ptr<project_context::ProjectContextManager> projects);

runtime::Task<Result<void>> register_doc_ai_tool(platform::Shell& shell, registry::ToolRegistry& registry,
                                                 std::shared_ptr<project_context::ProjectContextManager> projects,
                                                 std::string_view name, std::string_view description,
                                                 std::string_view component_tool);

}  // namespace orvane::tools::tool_plugins

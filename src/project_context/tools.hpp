// The three project-context tools the agent can call. Each takes one text
// argument and answers what the manager's `analyze` gives for it.
#pragma once

#include <memory>
#include <string_view>

#include "contracts/error.hpp"
#include "runtime/runtime.hpp"
#include "tools/fwd.hpp"

namespace orvane::project_context {

class ProjectContextManager;

inline constexpr std::string_view kToolSourceTag = "orvane.project_context";

// Registers them in order and stops at the first registration that fails.
runtime::Task<Result<void>> register_project_context_tools(tools::registry::ToolRegistry& registry,
                                                           std::shared_ptr<ProjectContextManager> manager);

}  // namespace orvane::project_context

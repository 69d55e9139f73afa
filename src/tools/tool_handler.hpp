// The callable that runs a tool: shared and immutable, so copies of a tool and
// running calls all use one callable and any number of calls may run at once.
// Each call returns a fresh task that owns the arguments and the context.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>

#include "contracts/error.hpp"
#include "runtime/runtime.hpp"
#include "tools/runtime_context.hpp"

namespace orvane::tools {

using Json = nlohmann::json;
using ToolHandlerFn = std::function<runtime::Task<Result<Json>>(Json, std::optional<ToolRuntimeContext>)>;
using ToolHandler = std::shared_ptr<const ToolHandlerFn>;

}  // namespace orvane::tools

// Wrappers that turn a registrant's asynchronous function into a ToolHandler.
// Each call copies the function (with what it captured) into the new task's
// frame, so captures live exactly as long as the task; the task does not run
// until awaited. make_handler drops the runtime context.
#pragma once

#include <functional>
#include <optional>

#include "tools/tool_handler.hpp"

namespace orvane::tools::handler {

using PlainFn = std::function<runtime::Task<Result<Json>>(Json)>;
using ContextFn = std::function<runtime::Task<Result<Json>>(Json, std::optional<ToolRuntimeContext>)>;

ToolHandler make_handler(PlainFn fn);
ToolHandler make_context_handler(ContextFn fn);

}  // namespace orvane::tools::handler

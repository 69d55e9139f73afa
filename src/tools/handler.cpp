#include "tools/handler.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames in this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvane::tools::handler {

namespace {

// Parameters are copied into the coroutine frame, which keeps the function
// copy (and its captures) alive while the registrant's task runs.
runtime::Task<Result<Json>> run_plain(PlainFn fn, Json args) { co_return co_await fn(std::move(args)); }

runtime::Task<Result<Json>> run_with_context(ContextFn fn, Json args, std::optional<ToolRuntimeContext> context) {
  co_return co_await fn(std::move(args), std::move(context));
}

}  // namespace

ToolHandler make_handler(PlainFn fn) {
  return std::make_shared<const ToolHandlerFn>(
      [fn = std::move(fn)](Json args, std::optional<ToolRuntimeContext> context) {
        context.reset();
        return run_plain(fn, std::move(args));
      });
}

ToolHandler make_context_handler(ContextFn fn) {
  return std::make_shared<const ToolHandlerFn>(
      [fn = std::move(fn)](Json args, std::optional<ToolRuntimeContext> context) {
        return run_with_context(fn, std::move(args), std::move(context));
      });
}

}  // namespace orvane::tools::handler

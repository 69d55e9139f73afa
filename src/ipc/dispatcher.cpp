#include "ipc/dispatcher.hpp"

#include <fmt/format.h>

#include "io/redaction.hpp"
#include "ipc/command_table.hpp"
#include "ipc/fault_answer.hpp"
#include "ipc/startup_gate.hpp"
#include "logging/logger.hpp"
#include "runtime/runtime.hpp"

namespace orvane::ipc {

using contracts::desktop_fault::ClientFaultV1;
using contracts::desktop_fault::DesktopErrorCode;

namespace {

constexpr std::string_view kTarget = "orvane::ipc";

// The page learns only that its arguments were refused; which one, and why,
// goes to the log for support.
Answer argument_fault(std::string_view command, std::string_view key, std::string_view reason) {
  logging::warn(kTarget, "页面参数无效",
                {{"command", command}, {"key", key}, {"reason", io::redaction::redact_sensitive_text(reason)}});
  return validation_fault_answer("desktop.ipc.arguments");
}

}  // namespace

Answer Invocation::missing_key(std::string_view key) const {
  return argument_fault(command_, key, fmt::format("command {} missing required key {}", command_, key));
}

Answer Invocation::unreadable(std::string_view key, std::string_view reader_error) const {
  return argument_fault(command_, key, reader_error);
}

Answer Invocation::missing_service(std::string_view param) const {
  logging::error(kTarget, "命令所需服务未就绪", {{"command", command_}, {"service", param}});
  return fault_answer(ClientFaultV1::for_operation(DesktopErrorCode::Core9001, "desktop.ipc.state", "stateNotManaged",
                                                   std::nullopt, std::nullopt));
}

std::string Invocation::integer_error(const Json& value, std::size_t bits, bool is_signed) {
  return fmt::format("invalid value: {}, expected {}{}", value.dump(), is_signed ? "i" : "u", bits);
}

bool dispatch_ipc_command(Context& ctx, std::string command, Json args, Responder respond) {
  const CommandEntry* entry = find_command(command);
  if (entry == nullptr) return false;
  // Before start-up has placed its services a command would find them
  // missing: it waits for them (the gate opens on the main thread).
  if (auto gate = ctx.state.get<StartupGate>(); gate && !gate->is_open()) {
    gate->enter([&ctx, entry, command = std::move(command), args = std::move(args),
                 respond = std::move(respond)]() mutable {
      dispatch_entry(ctx, entry, std::move(command), std::move(args), std::move(respond));
    });
    return true;
  }
  return dispatch_entry(ctx, entry, std::move(command), std::move(args), std::move(respond));
}

bool dispatch_entry(Context& ctx, const CommandEntry* entry, std::string command, Json args, Responder respond) {
  if (entry == nullptr) return false;
  if (entry->mode == RunMode::Inline) {
    Invocation inv(ctx, std::move(command), std::move(args));
    respond(entry->inline_fn(inv));
    return true;
  }
  // The task owns the whole call, its answer channel included.
  ctx.runtime.spawn([](TaskFn fn, Invocation inv, Responder respond) -> runtime::Task<void> {
    Answer answer;
    try {
      answer = co_await fn(std::move(inv));
    } catch (const std::exception& e) {
      logging::error(kTarget, "命令异常结束", {{"error", io::redaction::redact_sensitive_text(e.what())}});
      answer = fault_answer(ClientFaultV1::for_operation(DesktopErrorCode::Core9001, "desktop.ipc.command", "internal",
                                                         std::nullopt, std::nullopt));
    }
    respond(std::move(answer));
  }(entry->task_fn, Invocation(ctx, std::move(command), std::move(args)), std::move(respond)));
  return true;
}

}  // namespace orvane::ipc

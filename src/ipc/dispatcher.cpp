#include "ipc/dispatcher.hpp"

#include <fmt/format.h>

#include "ipc/command_table.hpp"
#include "runtime/runtime.hpp"

namespace orvane::ipc {

Answer Invocation::missing_key(std::string_view key) const {
  return Answer::reject(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                                    command_, command_, key));
}

Answer Invocation::unreadable(std::string_view key, std::string_view reader_error) const {
  return Answer::reject(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reader_error));
}

Answer Invocation::missing_service(std::string_view param) const {
  return Answer::reject(
      fmt::format("state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
                  param, command_));
}

std::string Invocation::integer_error(const Json& value, std::size_t bits, bool is_signed) {
  return fmt::format("invalid value: {}, expected {}{}", value.dump(), is_signed ? "i" : "u", bits);
}

bool dispatch_ipc_command(Context& ctx, std::string command, Json args, Responder respond) {
  const CommandEntry* entry = find_command(command);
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
      answer = Answer::reject(std::string("command failed: ") + e.what());
    }
    respond(std::move(answer));
  }(entry->task_fn, Invocation(ctx, std::move(command), std::move(args)), std::move(respond)));
  return true;
}

}  // namespace orvane::ipc

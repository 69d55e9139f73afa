#include "ipc/dispatcher.hpp"

#include <fmt/format.h>

#include "io/redaction.hpp"
#include "ipc/command_table.hpp"
#include "ipc/fault_answer.hpp"
#include "util/ascii.hpp"
#include "ipc/startup_gate.hpp"
#include "logging/logger.hpp"
#include "runtime/runtime.hpp"
#include "util/utf8.hpp"

namespace orvane::ipc {

using contracts::desktop_fault::ClientFaultV1;
using contracts::desktop_fault::DesktopErrorCode;

namespace {

constexpr std::string_view kTarget = "orvane::ipc";

constexpr std::size_t kMaxIdentifierBytes = 512;
constexpr std::size_t kMaxPathBytes = 4096;
constexpr std::size_t kMaxArgumentTextBytes = 64 * 1024;
constexpr std::size_t kLoggedRejectionChars = 4096;

enum class TextKind { Identifier, Path, Name, Other };

// What a key says of the texts under it, wherever it stands.
TextKind text_kind(std::string_view key) {
  if (key == "id" || key == "ids" || key.ends_with("Id") || key.ends_with("Ids")) return TextKind::Identifier;
  if (key == "path" || key == "paths" || key.ends_with("Path") || key.ends_with("Paths")) return TextKind::Path;
  if (key == "name" || key == "names" || key.ends_with("Name") || key.ends_with("Names")) return TextKind::Name;
  return TextKind::Other;
}

// The bound of a text of `kind`; 0 for a text inside a record whose key
// names no identifier or path.
std::size_t text_bound(TextKind kind, bool own_text) {
  if (kind == TextKind::Identifier) return kMaxIdentifierBytes;
  if (kind == TextKind::Path) return kMaxPathBytes;
  return own_text ? kMaxArgumentTextBytes : 0;
}

// The page learns only that its arguments were refused; which one, and why,
// goes to the log for support.
Answer argument_fault(std::string_view command, std::string_view key, std::string_view reason) {
  logging::warn(kTarget, "页面参数无效",
                {{"command", command}, {"key", key}, {"reason", io::redaction::redact_sensitive_text(reason)}});
  return validation_fault_answer("desktop.ipc.arguments");
}

// Every command's answer passes here: a rejection given as plain text leaves
// as an excerpt; what it said in full goes to the log.
Answer confined(std::string_view command, Answer answer) {
  if (answer.ok || !answer.value.is_string()) return answer;
  const auto& text = answer.value.get_ref<const std::string&>();
  std::string excerpt = rejection_excerpt(text);
  if (excerpt != text) {
    logging::warn(kTarget, "命令拒绝文本已换成摘录",
                  {{"command", command},
                   {"bytes", std::uint64_t{text.size()}},
                   {"text", io::redaction::redact_sensitive_text(util::utf8_prefix(text, kLoggedRejectionChars))}});
  }
  answer.value = std::move(excerpt);
  return answer;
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

std::optional<std::string> Invocation::unfit_text(std::string_view key, const Json& value) {
  struct Item {
    const Json* value;
    std::string_view key;
    bool own_text;  // the argument itself or an element of its array
  };
  // A page can nest deeply: walked with a stack of its own.
  std::vector<Item> pending{{&value, key, true}};
  while (!pending.empty()) {
    Item item = pending.back();
    pending.pop_back();
    if (item.value->is_string()) {
      const auto kind = text_kind(item.key);
      const std::string& text = item.value->get_ref<const std::string&>();
      const std::size_t bound = text_bound(kind, item.own_text);
      if (bound != 0 && text.size() > bound)
        return fmt::format("text of {} is {} bytes, over {}", item.key, text.size(), bound);
      // An id is looked up and stored: padded with spacing it is the bare id,
      // and inside it no control character. No name holds a NUL; what else a
      // shown name may not hold, its area says with the field's own fault;
      // paths have their own checks.
      if (kind == TextKind::Identifier && util::has_control_character(util::trim_ascii_space(text)))
        return fmt::format("text of {} holds a control character", item.key);
      if (kind == TextKind::Name && text.find('\0') != std::string::npos)
        return fmt::format("text of {} holds a NUL", item.key);
    } else if (item.value->is_array()) {
      for (const auto& element : *item.value) pending.push_back({&element, item.key, item.own_text});
    } else if (item.value->is_object()) {
      for (auto it = item.value->begin(); it != item.value->end(); ++it) pending.push_back({&*it, it.key(), false});
    }
  }
  return std::nullopt;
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
  // Page arguments are read by key: anything but an object is refused before
  // the command runs, whatever it would have done without them.
  if (!args.is_object()) {
    respond(argument_fault(command, "args", fmt::format("arguments are {}, expected an object", args.type_name())));
    return true;
  }
  if (entry->mode == RunMode::Inline) {
    Invocation inv(ctx, command, std::move(args));
    respond(confined(command, entry->inline_fn(inv)));
    return true;
  }
  // The task owns the whole call, its answer channel included.
  ctx.runtime.spawn([](TaskFn fn, Invocation inv, Responder respond) -> runtime::Task<void> {
    const std::string command = inv.command();
    Answer answer;
    try {
      answer = co_await fn(std::move(inv));
    } catch (const std::exception& e) {
      logging::error(kTarget, "命令异常结束", {{"error", io::redaction::redact_sensitive_text(e.what())}});
      answer = fault_answer(ClientFaultV1::for_operation(DesktopErrorCode::Core9001, "desktop.ipc.command", "internal",
                                                         std::nullopt, std::nullopt));
    }
    respond(confined(command, std::move(answer)));
  }(entry->task_fn, Invocation(ctx, std::move(command), std::move(args)), std::move(respond)));
  return true;
}

}  // namespace orvane::ipc

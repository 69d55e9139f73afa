#include "platform/shell_protocol.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>
#include <optional>

#include "contracts/desktop_fault.hpp"
#include "io/redaction.hpp"
#include "logging/logger.hpp"
#include "util/compact_json.hpp"
#include "util/utf8.hpp"

namespace orvane::platform::shell_protocol {

namespace {
constexpr std::string_view kShellProtocolLogTarget = "orvane::platform::shell";
// An unknown name is quoted this far: no table name is longer, and a page
// sending a megabyte of name gets a line back, not the megabyte.
constexpr std::size_t kQuotedNameHeadChars = 96;
constexpr std::size_t kQuotedNameTailChars = 16;
}  // namespace

namespace {

template <class Json>
void append_value(std::string& text, const Json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: text += std::string_view("null"); return;
    case nlohmann::json::value_t::boolean:
      text += value.template get<bool>() ? std::string_view("true") : std::string_view("false");
      return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: {
      char digits[24];
      const auto end = value.is_number_unsigned()
                           ? std::to_chars(digits, digits + sizeof digits, value.template get<std::uint64_t>()).ptr
                           : std::to_chars(digits, digits + sizeof digits, value.template get<std::int64_t>()).ptr;
      text.append(digits, end);
      return;
    }
    case nlohmann::json::value_t::string: append_json_string(text, value.template get_ref<const std::string&>()); return;
    case nlohmann::json::value_t::array: {
      text += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) text += ',';
        first = false;
        append_value(text, item);
      }
      text += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      text += '{';
      bool first = true;
      for (const auto& [name, item] : value.template get_ref<const typename Json::object_t&>()) {
        if (!first) text += ',';
        first = false;
        append_json_string(text, name);
        text += ':';
        append_value(text, item);
      }
      text += '}';
      return;
    }
    default:  // floats, binary, discarded: nlohmann's own text
      text += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

}  // namespace

void append_json(std::string& text, const nlohmann::json& value) { append_value(text, value); }
void append_json(std::string& text, const nlohmann::ordered_json& value) { append_value(text, value); }

void append_json_string(std::string& text, std::string_view value) {
  // Printable ASCII, most texts, is copied whole; what needs escaping or
  // checking takes the escaping writer, broken UTF-8 nlohmann's replacement.
  const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\';
  });
  if (plain) {
    text += '"';
    text += value;
    text += '"';
  } else if (util::is_valid_utf8(value)) {
    util::append_json_string(text, value);
  } else {
    text += nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

std::string answer_message(const nlohmann::json& id, bool ok, const nlohmann::ordered_json& value) {
  std::string text = ok ? R"({"kind":"resolve","id":)" : R"({"kind":"reject","id":)";
  append_json(text, id);
  text += R"(,"value":)";
  append_json(text, value);
  text += '}';
  return text;
}

namespace {

template <class WritePayload>
std::string event_message_with(std::string_view event, std::size_t payload_bytes, WritePayload write_payload) {
  constexpr std::string_view kHead = R"({"kind":"event","event":)", kPayload = R"(,"payload":)";
  std::string text;
  text.reserve(kHead.size() + event.size() + 2 + kPayload.size() + payload_bytes + 1);
  text += kHead;
  append_json_string(text, event);
  text += kPayload;
  write_payload(text);
  text += '}';
  return text;
}

}  // namespace

std::string event_message(std::string_view event, const nlohmann::ordered_json& payload) {
  return event_message_with(event, 0, [&](std::string& text) { append_json(text, payload); });
}

std::string event_message_text(std::string_view event, std::string_view payload_text) {
  return event_message_with(event, payload_text.size(), [&](std::string& text) { text += payload_text; });
}

namespace {

// Deeper values are refused while parsing, before they are built: copying or
// dumping a value recurses once per level on the calling thread's stack.
constexpr int kMaxDepth = 128;

// The value of one hex digit; nothing for any other character.
std::optional<unsigned> hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

// The code unit of a "\uXXXX" escape starting at `pos`, if there is one.
std::optional<unsigned> escape_at(std::string_view text, std::size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    auto digit = hex_value(text[i]);
    if (!digit) return std::nullopt;
    unit = unit * 16 + *digit;
  }
  return unit;
}

// A page's JSON.stringify writes half an emoji as an unpaired surrogate
// escape, which the parser refuses; each becomes U+FFFD, as do invalid bytes.
std::string repair_text(std::string_view raw) {
  std::string valid = util::is_valid_utf8(raw) ? std::string(raw) : util::to_valid_utf8(raw);
  if (valid.find("\\u") == std::string::npos) return valid;
  std::string out;
  out.reserve(valid.size());
  bool in_string = false;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    char c = valid[i];
    if (!in_string) {
      in_string = c == '"';
      out += c;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      continue;
    }
    if (c != '\\' || i + 1 >= valid.size()) {
      out += c;
      continue;
    }
    auto unit = escape_at(valid, i);
    if (!unit) {  // any other escape: copied with its escaped character
      out.append(valid, i, 2);
      ++i;
      continue;
    }
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      auto low = escape_at(valid, i + 6);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        out.append(valid, i, 12);
        i += 11;
        continue;
      }
    }
    if (*unit >= 0xD800 && *unit <= 0xDFFF) out += "\\ufffd";
    else out.append(valid, i, 6);
    i += 5;
  }
  return out;
}

struct Frame {
  nlohmann::json msg;  // discarded when the text is no JSON
  bool too_deep = false;
  bool repeated_key = false;
};

struct TextShape {
  bool deeper = false;      // more than the limit of arrays and objects open at once
  std::size_t members = 0;  // object members written, one colon outside strings each
};

// One pass over the text, a string's brackets and colons not counted: only a
// text that opens deeper than the limit can reach the depth the parser
// refuses, so the others take the plain, faster parser.
TextShape text_shape(std::string_view text, int limit) {
  TextShape shape;
  int open = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ':') {
      ++shape.members;
    } else if (c == '[' || c == '{') {
      if (++open > limit) {
        shape.deeper = true;
        return shape;
      }
    } else if (c == ']' || c == '}') {
      --open;
    }
  }
  return shape;
}

// The members of every object in the value; the parser keeps the last of
// a repeated key, so fewer than the text wrote means a key came twice.
std::size_t members_in(const nlohmann::json& value) {
  std::size_t members = value.is_object() ? value.size() : 0;
  if (value.is_structured())
    for (const auto& item : value) members += members_in(item);
  return members;
}

Frame parse_frame(std::string_view text) {
  Frame frame;
  std::string repaired;
  if (!util::is_valid_utf8(text) || text.find("\\u") != std::string_view::npos) {
    repaired = repair_text(text);
    text = repaired;
  }
  const TextShape shape = text_shape(text, kMaxDepth);
  if (!shape.deeper) {
    frame.msg = nlohmann::json::parse(text, nullptr, false);
    frame.repeated_key = !frame.msg.is_discarded() && members_in(frame.msg) != shape.members;
    return frame;
  }
  frame.msg = nlohmann::json::parse(
      text,
      [&frame](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        if (depth <= kMaxDepth) return true;
        frame.too_deep = true;
        return false;
      },
      false);
  return frame;
}

nlohmann::ordered_json message_fault(contracts::desktop_fault::DesktopErrorCode code, std::string_view source_kind) {
  auto fault = contracts::desktop_fault::ClientFaultV1::for_operation_with_context(
      code, "desktop.shell.message", source_kind, std::nullopt, std::nullopt,
      contracts::desktop_fault::DesktopFaultPhase::Command, std::nullopt);
  nlohmann::ordered_json value;
  to_json(value, fault);
  return value;
}

nlohmann::ordered_json refused_message_fault() {
  return message_fault(contracts::desktop_fault::DesktopErrorCode::File4003, "validation");
}

}  // namespace

void handle_page_message(const ShellHooks& hooks, std::string_view text, std::function<void(std::string)> send) {
  auto [msg, too_deep, repeated_key] = parse_frame(text);
  // A frame without a usable id is still answered, under a null id the page
  // ignores; the sender learns its frame went nowhere.
  auto member = [&msg](const char* key) -> const nlohmann::json* {
    if (!msg.is_object()) return nullptr;
    auto it = msg.find(key);
    return it == msg.end() ? nullptr : &*it;
  };
  const auto* id_member = member("id");
  const nlohmann::json id = id_member && id_member->is_number_integer() ? *id_member : nlohmann::json();
  const auto* kind = member("kind");
  const auto* cmd = member("cmd");
  if (too_deep || repeated_key || id.is_null() || !kind || *kind != "invoke" || !cmd || !cmd->is_string()) {
    logging::warn(kShellProtocolLogTarget, "页面消息格式无效，已拒绝", {{"too_deep", too_deep}, {"repeated_key", repeated_key}, {"bytes", text.size()}});
    send(answer_message(id, false, refused_message_fault()));
    return;
  }
  std::string name = cmd->get<std::string>();
  nlohmann::json args = nlohmann::json::object();
  if (auto it = msg.find("args"); it != msg.end()) args = std::move(*it);
  // Answered once: a handler that throws after answering adds nothing.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto respond = [id, send, answered](bool ok, nlohmann::ordered_json value) {
    if (!answered->exchange(true)) send(answer_message(id, ok, value));
  };
  // A handler that throws must not end the page's read loop: the frame is
  // answered with a fault and the session goes on.
  try {
    if (!hooks.on_command(name, std::move(args), respond))
      respond(false, fmt::format("Command {} not found",
                                 util::utf8_excerpt(name, kQuotedNameHeadChars, kQuotedNameTailChars)));
  } catch (const nlohmann::json::exception& e) {
    logging::warn(kShellProtocolLogTarget, "页面参数类型无效", {{"command", name}, {"error", io::redaction::redact_sensitive_text(e.what())}});
    respond(false, refused_message_fault());
  } catch (const std::exception& e) {
    logging::error(kShellProtocolLogTarget, "页面命令异常结束", {{"command", name}, {"error", io::redaction::redact_sensitive_text(e.what())}});
    respond(false, message_fault(contracts::desktop_fault::DesktopErrorCode::Core9001, "internal"));
  }
}

}  // namespace orvane::platform::shell_protocol

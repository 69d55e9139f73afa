#include "platform/shell_protocol.hpp"

#include <fmt/format.h>

#include <optional>

#include "contracts/desktop_fault.hpp"
#include "logging/logger.hpp"
#include "util/utf8.hpp"

namespace orvane::platform::shell_protocol {

namespace {
constexpr std::string_view kShellProtocolLogTarget = "orvane::platform::shell";
}  // namespace

namespace {

// The texts are joined from their parts' dumps, the same text as a dumped
// object holding them, without first copying the value into that object.
template <class Json>
void append_dump(std::string& text, const Json& value) {
  text += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string answer_message(const nlohmann::json& id, bool ok, const nlohmann::ordered_json& value) {
  std::string text = ok ? R"({"kind":"resolve","id":)" : R"({"kind":"reject","id":)";
  append_dump(text, id);
  text += R"(,"value":)";
  append_dump(text, value);
  text += '}';
  return text;
}

std::string event_message(std::string_view event, const nlohmann::ordered_json& payload) {
  std::string text = R"({"kind":"event","event":)";
  append_dump(text, nlohmann::json(event));
  text += R"(,"payload":)";
  append_dump(text, payload);
  text += '}';
  return text;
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
};

// Whether the text ever has more than `limit` arrays and objects open at
// once (a string's brackets do not count): only such a text can reach the
// depth the parser refuses, so the others take the plain, faster parser.
bool opens_deeper_than(std::string_view text, int limit) {
  int open = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++open > limit) return true;
    } else if (c == ']' || c == '}') {
      --open;
    }
  }
  return false;
}

Frame parse_frame(std::string_view text) {
  Frame frame;
  std::string repaired;
  if (!util::is_valid_utf8(text) || text.find("\\u") != std::string_view::npos) {
    repaired = repair_text(text);
    text = repaired;
  }
  if (!opens_deeper_than(text, kMaxDepth)) {
    frame.msg = nlohmann::json::parse(text, nullptr, false);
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

nlohmann::ordered_json refused_message_fault() {
  auto fault = contracts::desktop_fault::ClientFaultV1::for_operation_with_context(
      contracts::desktop_fault::DesktopErrorCode::File4003, "desktop.shell.message", "validation", std::nullopt,
      std::nullopt, contracts::desktop_fault::DesktopFaultPhase::Command, std::nullopt);
  nlohmann::ordered_json value;
  to_json(value, fault);
  return value;
}

}  // namespace

void handle_page_message(const ShellHooks& hooks, std::string_view text, std::function<void(std::string)> send) {
  auto [msg, too_deep] = parse_frame(text);
  const bool has_id = msg.is_object() && msg.contains("id") && msg["id"].is_number_integer();
  if (too_deep || !has_id || msg.value("kind", "") != "invoke" || !msg.contains("cmd") || !msg["cmd"].is_string()) {
    logging::warn(kShellProtocolLogTarget, "页面消息格式无效，已忽略", {{"too_deep", too_deep}, {"bytes", text.size()}});
    if (has_id) send(answer_message(msg["id"], false, refused_message_fault()));
    return;
  }
  nlohmann::json id = msg["id"];
  std::string cmd = msg["cmd"].get<std::string>();
  nlohmann::json args = nlohmann::json::object();
  if (auto it = msg.find("args"); it != msg.end()) args = std::move(*it);
  auto respond = [id, send](bool ok, nlohmann::ordered_json value) { send(answer_message(id, ok, value)); };
  if (!hooks.on_command(cmd, std::move(args), respond)) send(answer_message(id, false, fmt::format("Command {} not found", cmd)));
}

}  // namespace orvane::platform::shell_protocol

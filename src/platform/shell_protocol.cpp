#include "platform/shell_protocol.hpp"

#include <fmt/format.h>

#include "logging/logger.hpp"

namespace orvane::platform::shell_protocol {

namespace {
constexpr std::string_view kTarget = "orvane::platform::shell";
}

std::string answer_message(const nlohmann::json& id, bool ok, const nlohmann::ordered_json& value) {
  nlohmann::ordered_json msg;
  msg["kind"] = ok ? "resolve" : "reject";
  msg["id"] = id;
  msg["value"] = value;
  return msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string event_message(std::string_view event, const nlohmann::ordered_json& payload) {
  nlohmann::ordered_json msg;
  msg["kind"] = "event";
  msg["event"] = event;
  msg["payload"] = payload;
  return msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void handle_page_message(const ShellHooks& hooks, std::string_view text, std::function<void(std::string)> send) {
  auto msg = nlohmann::json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object() || msg.value("kind", "") != "invoke" || !msg.contains("id") ||
      !msg["id"].is_number_integer() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
    logging::warn(kTarget, "页面消息格式无效，已忽略");
    if (msg.is_object() && msg.contains("id") && msg["id"].is_number_integer())
      send(answer_message(msg["id"], false, "invalid shell message"));
    return;
  }
  nlohmann::json id = msg["id"];
  std::string cmd = msg["cmd"].get<std::string>();
  nlohmann::json args = msg.contains("args") ? msg["args"] : nlohmann::json::object();
  auto respond = [id, send](bool ok, nlohmann::ordered_json value) { send(answer_message(id, ok, value)); };
  if (!hooks.on_command(cmd, std::move(args), respond)) send(answer_message(id, false, fmt::format("Command {} not found", cmd)));
}

}  // namespace orvane::platform::shell_protocol

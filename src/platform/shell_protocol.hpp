// The message protocol between the page's shell adapter and either shell:
// JSON objects page→shell {"kind":"invoke","id","cmd","args"} and shell→page
// {"kind":"resolve"|"reject","id","value"} or {"kind":"event","event","payload"}.
// Both transports carry the same texts, so the page code is identical.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "platform/shell.hpp"

namespace orvane::platform::shell_protocol {

// A value's compact JSON text as the page receives it (nlohmann's dump, with
// invalid UTF-8 replaced), appended to `text`: written directly, except for
// floating-point numbers, which take nlohmann's own digits.
void append_json(std::string& text, const nlohmann::json& value);
void append_json(std::string& text, const nlohmann::ordered_json& value);
// The text of a JSON string holding `value`, the same as append_json's.
void append_json_string(std::string& text, std::string_view value);

std::string answer_message(const nlohmann::json& id, bool ok, const nlohmann::ordered_json& value);
std::string event_message(std::string_view event, const nlohmann::ordered_json& payload);
// The same message around a payload's compact JSON text.
std::string event_message_text(std::string_view event, std::string_view payload_text);

// Handles one message text from a page: an invoke goes to the hooks' command
// handler; an unknown command or a malformed message is rejected by the shell
// itself. `send` carries an answer text back to that page, from any thread.
void handle_page_message(const ShellHooks& hooks, std::string_view text, std::function<void(std::string)> send);

}  // namespace orvane::platform::shell_protocol

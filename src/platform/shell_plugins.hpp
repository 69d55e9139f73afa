// The shell's own "plugin:" commands, answered the same way by both
// transports: the file and folder chooser, the completion under the page's
// own chooser ("plugin:dialog|browse") and its answer to a save dialog the
// back end opened ("plugin:dialog|answer"), the opener (which admits no path)
// and the web-address opener (http, https, mailto and tel only). Every other
// "plugin:" name is refused.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"

namespace orvane::platform::shell_plugins {

using Respond = std::function<void(bool, nlohmann::ordered_json)>;

// False when `command` is no "plugin:" name; otherwise the command was
// answered through `respond`. Main thread.
bool dispatch(Shell& shell, std::string_view command, const nlohmann::json& args, const Respond& respond);

// True for the addresses "plugin:shell|open" hands to the system.
bool is_web_address(std::string_view url);

// The local files of a text/uri-list drop, as absolute paths; comments and
// other schemes are skipped.
std::vector<std::filesystem::path> paths_from_uri_list(std::string_view text);

// The page event a file drag over the window becomes.
inline constexpr std::string_view kFileDropEvent = "window:file-drop";
nlohmann::ordered_json file_drop_payload(std::string_view type, const std::vector<std::filesystem::path>& paths);

}  // namespace orvane::platform::shell_plugins

// The page's side of the updater and process plugins, the same for both
// transports: "plugin:updater|check", "plugin:updater|download" (progress as
// the event "plugin:updater:download" with the caller's channel),
// "plugin:updater|install" and "plugin:process|restart". Failures are refused
// with a fault of the step; the page decides what they mean to the user.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/shell.hpp"
#include "platform/updater.hpp"
#include "runtime/runtime.hpp"

namespace orvane::platform::updater_plugin {

inline constexpr std::string_view kDownloadEvent = "plugin:updater:download";

struct Plugin {
  std::shared_ptr<updater::Updater> updater;
  std::filesystem::path app_folder;  // the running copy's folder, read at start
  std::string executable;            // its file name
  // Ends the event loop for a relaunch; main thread.
  std::function<void()> end_for_restart;
};

using Respond = std::function<void(bool, nlohmann::ordered_json)>;

// False when `command` is neither plugin's; otherwise answered through `respond`.
bool dispatch(Plugin& plugin, Shell& shell, runtime::Runtime& rt, std::string_view command,
              const nlohmann::json& args, const Respond& respond);

}  // namespace orvane::platform::updater_plugin

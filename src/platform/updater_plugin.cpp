/*
 * Answers the page's update and restart commands and turns each outcome into JSON for the respond
 * callback. dispatch matches the command text: check, download and install are spawned as
 * coroutines and answer from there, while restart and a bad channel are answered before dispatch
 * returns. The coroutines share one Updater, and install works on the verified package that this
 * updater hands over, so it is refused when there is none. A refusal is built from the failed step
 * alone; the detail of an updater failure goes to the log.
 */
#include "platform/updater_plugin.hpp"

#include <unistd.h>

#include "contracts/desktop_fault.hpp"
#include "logging/logger.hpp"
#include "platform/relaunch.hpp"
#include "platform/update_installer.hpp"

namespace orvane::platform::updater_plugin {

namespace {

constexpr std::string_view kUpdaterPluginLogTarget = "orvane::platform::updater_plugin";
using contracts::desktop_fault::ClientFaultV1;
using contracts::desktop_fault::DesktopErrorCode;

struct StepFault {
  DesktopErrorCode code;
  std::string_view operation;
};

// Install leaves the switch to share the last return, so a value outside the enum also ends as a
// 5004 install fault instead of running off the end of the function.
StepFault step_fault(updater::Step step) {
  switch (step) {
    case updater::Step::Check: return {DesktopErrorCode::Update5001, "update.check"};
    case updater::Step::Download: return {DesktopErrorCode::Update5002, "update.download"};
    case updater::Step::Verify: return {DesktopErrorCode::Update5003, "update.signature_verify"};
    case updater::Step::Install: break;
  }
  return {DesktopErrorCode::Update5004, "update.install"};
}

nlohmann::ordered_json refusal(updater::Step step) {
  auto [code, operation] = step_fault(step);
  auto fault = ClientFaultV1::for_operation_with_context(code, operation, "shell_updater_plugin", std::nullopt,
                                                         std::nullopt,
                                                         contracts::desktop_fault::DesktopFaultPhase::Command,
                                                         std::nullopt);
  nlohmann::ordered_json value;
  to_json(value, fault);
  return value;
}

void refuse(const Respond& respond, const updater::Failure& failure) {
  logging::warn(kUpdaterPluginLogTarget, "更新步骤失败",
                {{"operation", step_fault(failure.step).operation}, {"detail", failure.detail}});
  respond(false, refusal(failure.step));
}

// Missing notes or date are sent as null rather than left out, so the four keys are present in
// every answer.
nlohmann::ordered_json update_json(const updater::Update& update, std::string_view running) {
  nlohmann::ordered_json j;
  j["version"] = update.version;
  j["currentVersion"] = running;
  j["body"] = update.notes ? nlohmann::ordered_json(*update.notes) : nullptr;
  j["date"] = update.pub_date ? nlohmann::ordered_json(*update.pub_date) : nullptr;
  return j;
}

nlohmann::ordered_json event_json(const std::string& channel, const updater::DownloadEvent& event) {
  nlohmann::ordered_json j;
  j["channel"] = channel;
  switch (event.kind) {
    case updater::DownloadEventKind::Started:
      j["event"] = "Started";
      // An unknown total is null here, while a progress chunk without a length counts as 0, so the
      // page can add chunks up without a special case.
      j["data"] = {{"contentLength", event.length ? nlohmann::ordered_json(*event.length) : nullptr}};
      break;
    case updater::DownloadEventKind::Progress:
      j["event"] = "Progress";
      j["data"] = {{"chunkLength", event.length.value_or(0)}};
      break;
    case updater::DownloadEventKind::Finished:
      j["event"] = "Finished";
      j["data"] = nlohmann::ordered_json::object();
      break;
  }
  return j;
}

// A channel names the caller's event stream: short, plain characters only.
bool valid_channel(const std::string& channel) {
  // 64 characters pass and 65 do not. The empty case also catches a missing or non-text channel,
  // which dispatch passes on as an empty string.
  if (channel.empty() || channel.size() > 64) return false;
  for (char c : channel)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

// The arguments are taken by value because the coroutine can outlive the call to dispatch; the
// shared pointer keeps the updater alive until the answer is given.
runtime::Task<void> check(std::shared_ptr<updater::Updater> updater, std::string running, Respond respond) {
  auto found = co_await updater->check();
  if (!found) co_return refuse(respond, found.error());
  // No update is a success with null; only a failed check is a refusal.
  respond(true, *found ? update_json(**found, running) : nlohmann::ordered_json(nullptr));
}

runtime::Task<void> download(std::shared_ptr<updater::Updater> updater, Shell& shell, std::string channel,
                             Respond respond) {
  // The callback refers to the channel in this coroutine's frame, which lasts until the await
  // ends. The shell is only borrowed and must outlive the download.
  auto done = co_await updater->download(
      [&shell, &channel](const updater::DownloadEvent& event) { shell.emit(kDownloadEvent, event_json(channel, event)); });
  if (!done) co_return refuse(respond, done.error());
  respond(true, nullptr);
}

runtime::Task<void> install(std::shared_ptr<updater::Updater> updater, std::filesystem::path app_folder,
                            std::string executable, Respond respond) {
  auto package = updater->take_verified_package();
  if (!package) co_return refuse(respond, {updater::Step::Install, "no verified package"});
  // There is no await here: the installation runs to its end on the thread that runs this
  // coroutine.
  auto installed = update_installer::install(*package, app_folder, executable);
  if (!installed) co_return refuse(respond, {updater::Step::Install, installed.error()});
  logging::info(kUpdaterPluginLogTarget, "更新已安装，等待重启");
  respond(true, nullptr);
}

void restart(Plugin& plugin, const Respond& respond) {
  const auto target = plugin.app_folder / plugin.executable;
  // With an empty folder the target would be a bare file name, looked up in the working directory,
  // so that is refused before the access test.
  if (plugin.app_folder.empty() || ::access(target.c_str(), X_OK) != 0) {
    logging::warn(kUpdaterPluginLogTarget, "无法重启：找不到可执行文件");
    respond(false, refusal(updater::Step::Install));
    return;
  }
  // The order matters: the relaunch is requested and the page answered first, because the last
  // call ends the event loop.
  relaunch::request(target);
  respond(true, nullptr);
  plugin.end_for_restart();
}

}  // namespace

bool dispatch(Plugin& plugin, Shell& shell, runtime::Runtime& rt, std::string_view command,
              const nlohmann::json& args, const Respond& respond) {
  if (command == "plugin:process|restart") {
    restart(plugin, respond);
    return true;
  }
  if (!command.starts_with("plugin:updater|")) return false;
  if (command == "plugin:updater|check") {
    rt.spawn(check(plugin.updater, std::string(plugin.updater->running_version()), respond));
  } else if (command == "plugin:updater|download") {
    // The checks run from left to right: indexing a const JSON object with a missing key is
    // undefined, so the key is looked up before it is read.
    std::string channel = args.is_object() && args.contains("channel") && args["channel"].is_string()
                              ? args["channel"].get<std::string>()
                              : std::string();
    if (!valid_channel(channel)) {
      respond(false, refusal(updater::Step::Download));
      return true;
    }
    rt.spawn(download(plugin.updater, shell, std::move(channel), respond));
  } else if (command == "plugin:updater|install") {
    rt.spawn(install(plugin.updater, plugin.app_folder, plugin.executable, respond));
  } else {
    // An unknown updater command is reported as not handled, and respond has not been called.
    return false;
  }
  return true;
}

}  // namespace orvane::platform::updater_plugin

#include "app/lifecycle.hpp"

#include <chrono>

#include "agent_runtime/service.hpp"
#include "app/version.hpp"
#include "im_runtime/manager/manager.hpp"
#include "contracts/desktop_fault.hpp"
#include "logging/logger.hpp"
#include "process_utils.hpp"
#include "storage/engine.hpp"

namespace orvane::app::lifecycle {

namespace {

constexpr std::string_view kTarget = "orvane";
using contracts::desktop_fault::ClientFaultV1;
using contracts::desktop_fault::DesktopErrorCode;

void handle_reopen(platform::Shell& shell) {
  auto started = std::chrono::steady_clock::now();
  bool shown = shell.show_application().has_value() && show_and_focus_main_window(shell);
  if (shown) {
    logging::info(kTarget, "macOS Dock 已恢复主窗口", {{"event", "desktop_macos_reopen_restored"}});
    return;
  }
  auto fault = ClientFaultV1::make(DesktopErrorCode::Core9001);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  logging::error(kTarget, "macOS Dock 重开主窗口失败",
                 {{"event", "desktop_macos_reopen_failed"},
                  {"error_code", "OVX-CORE-9001"},
                  {"incident_id", fault.incident_id()},
                  {"operation", "desktop.macos.reopen"},
                  {"source_kind", "windowReopen"},
                  {"phase", "runtime"},
                  {"elapsed_ms", static_cast<std::uint64_t>(elapsed.count())},
                  {"app_version", version()}});
}

// The last step of the exit: every acknowledged write reaches the database
// file itself, and the log beside it is emptied, before the loop stops.
void close_storage(AppState& state) {
  constexpr std::chrono::milliseconds kStorageCloseDeadline{5000};
  auto storage = state.get<storage::StorageEngine>();
  if (!storage) return;
  if (!storage->writer().close_and_wait(kStorageCloseDeadline))
    logging::warn(kTarget, "退出时存储未能在期限内关闭", {{"deadline_ms", static_cast<std::uint64_t>(kStorageCloseDeadline.count())}});
}

// Every setup process and the connector end before the agents do: the
// connector's adapter talks to them through the bridge.
void stop_im_runtime(AppState& state) {
  auto manager = state.get<im_runtime::manager::ImRuntimeManager>();
  if (!manager) return;
  manager->shutdown_blocking();
  logging::info(kTarget, "本地 IM Runtime 与通道进程已停止", {{"operation", "desktop.shutdown.im_runtime"}});
}

// No agent process or private control socket may outlive the application.
void stop_agent_runtime(AppState& state) {
  auto agents = state.get<agent_runtime::service::AgentRuntimeService>();
  if (!agents) return;
  if (auto stopped = agents->shutdown_blocking(); !stopped) {
    logging::warn(kTarget, "Agent runtime 退出清理未完全成功",
                  {{"operation", "desktop.shutdown.agent_runtime"},
                   {"source_kind", "runtimeShutdown"},
                   {"error", stopped.error().display()}});
    return;
  }
  logging::info(kTarget, "Agent runtime sidecar 和私有控制通道已停止", {{"operation", "desktop.shutdown.agent_runtime"}});
}

}  // namespace

bool show_and_focus_main_window(platform::Shell& shell) {
  platform::Window* window = shell.window("main");
  if (window == nullptr) return false;
  if (!window->show()) return false;
  return window->set_focus().has_value();
}

void handle_main_window_close(platform::Shell& shell) {
  platform::Window* window = shell.window("main");
  if (window != nullptr && window->hide()) return;
  logging::error(kTarget, "macOS 关闭主窗口时隐藏失败",
                 {{"event", "desktop_macos_close_hide_failed"},
                  {"operation", "desktop.macos.close_window"},
                  {"source_kind", "windowHide"}});
}

void handle_run_event(platform::Shell& shell, AppState& state, RunEvent event) {
  switch (event) {
    case RunEvent::Exit:
      stop_im_runtime(state);
      stop_agent_runtime(state);
      close_storage(state);
      // Whatever the services left running (an MCP server, a step's
      // program, what those started in sessions of their own) ends here.
      process_utils::end_own_children();
      break;
    case RunEvent::Reopen:
      handle_reopen(shell);
      break;
  }
}

}  // namespace orvane::app::lifecycle

// The running application: the task runtime, the shared state, the shell and
// the dispatcher wired together. The shell's event loop owns the main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/app_context.hpp"
#include "app/app_state.hpp"
#include "bug_report/fwd.hpp"
#include "ipc/invocation.hpp"
#include "platform/shell.hpp"
#include "platform/updater_plugin.hpp"
#include "runtime/runtime.hpp"

namespace orvane::app {

namespace instance_lock {
class InstanceLock;
}

enum class ShellKind { Desktop, Browser };

// ORVANE_SHELL=browser, or no DISPLAY and no WAYLAND_DISPLAY: the headless transport.
ShellKind shell_kind_from_env();

class Application {
 public:
  struct Options {
    AppContext context;
    ShellKind shell = ShellKind::Desktop;
    std::optional<std::string> self_check_output;
    std::shared_ptr<bug_report::BugReporter> reporter;
  };

  // Builds the shell; the error text explains why it could not. Without a
  // lock (no data folder to guard) no reopen requests are served.
  static std::expected<std::unique_ptr<Application>, std::string> build(Options options,
                                                                        instance_lock::InstanceLock* lock);
  ~Application();

  // Runs the event loop on the calling (main) thread; returns the exit status.
  int run();

 private:
  explicit Application(Options options);
  platform::ShellHooks hooks();

  Options options_;
  runtime::Runtime runtime_;
  AppState state_;
  std::unique_ptr<platform::Shell> shell_;
  std::unique_ptr<ipc::Context> ipc_;
  platform::updater_plugin::Plugin updater_;
};

}  // namespace orvane::app

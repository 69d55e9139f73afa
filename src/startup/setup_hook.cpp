#include "startup/setup_hook.hpp"

#include "diagnostics_log.hpp"
#include "logging/logger.hpp"
#include "platform/shell.hpp"
#include "runtime/runtime.hpp"
#include "startup/fatal.hpp"
#include "startup/startup_task.hpp"
#include "startup/window_watchdog.hpp"

namespace orvane::startup {

void run_setup_hook(platform::Shell& shell, app::AppState& state, runtime::Runtime& runtime,
                    std::optional<std::string> self_check_output, std::shared_ptr<bug_report::BugReporter> reporter) {
  if (!self_check_output) {
    window_watchdog::spawn_startup_window_watchdog(runtime, shell);
  } else if (platform::Window* window = shell.window("main")) {
    (void)window->hide();
  }

  auto data_dir = shell.app_data_dir();
  if (!data_dir) {
    fatal::handle_fatal_startup_storage_fault(shell, "desktop.startup.data_directory.resolve", "pathResolution");
    return;
  }
  // Private to the user: it holds the database, workspaces and runtimes.
  if (diagnostics_log::create_private_directories(*data_dir)) {
    fatal::handle_fatal_startup_storage_fault(shell, "desktop.startup.data_directory.create", "ioCreateDirectory");
    return;
  }
  logging::info("orvane::startup", "数据目录就绪", {{"operation", "desktop.startup.data_directory.ready"}});

  runtime.spawn([](StartupInputs inputs) -> runtime::Task<void> {
    co_await run_startup_task(std::move(inputs));
  }(StartupInputs{shell, state, runtime, *data_dir, std::move(self_check_output), std::move(reporter)}));
}

}  // namespace orvane::startup

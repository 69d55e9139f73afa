// The setup hook: runs once on the main thread before the event loop. It
// starts the window watchdog (when there is a window to watch), makes sure
// the data directory exists and starts the start-up task, which runs beside
// the event loop so that the page and the watchdog are served while the
// services come up.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/fwd.hpp"
#include "bug_report/fwd.hpp"
#include "platform/fwd.hpp"
#include "runtime/fwd.hpp"

namespace orvane::startup {

// Whether the shell has a window the page is meant to show. The headless
// transport has none (its "main" window is only kept as state), so a start
// that no browser ever opened has nothing for the watchdog to report.
enum class MainWindow { Shown, Absent };

void run_setup_hook(platform::Shell& shell, app::AppState& state, runtime::Runtime& runtime,
                    std::optional<std::string> self_check_output, std::shared_ptr<bug_report::BugReporter> reporter,
                    MainWindow main_window = MainWindow::Shown);

}  // namespace orvane::startup

// The setup hook: runs once on the main thread before the event loop. It
// starts the window watchdog, makes sure the data directory exists and starts
// the start-up task, which runs beside the event loop so that the page and
// the watchdog are served while the services come up.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/fwd.hpp"
#include "bug_report/fwd.hpp"
#include "platform/fwd.hpp"
#include "runtime/fwd.hpp"

namespace orvane::startup {

void run_setup_hook(platform::Shell& shell, app::AppState& state, runtime::Runtime& runtime,
                    std::optional<std::string> self_check_output, std::shared_ptr<bug_report::BugReporter> reporter);

}  // namespace orvane::startup

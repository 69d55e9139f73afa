// Installs the process-wide logging stack at start-up, in the order every event
// passes it: the environment filter (ORVANE_LOG, default "info"), the console,
// the persistent diagnostics log, the bug reporter's layer. Called once by main
// after the bug reporter exists and before anything else logs.
#pragma once

#include <memory>

#include "bug_report/fwd.hpp"

namespace orvane::logging {

// Builds and installs the stack, then logs that the diagnostics log is on and
// that the desktop is starting.
void install_logging(std::shared_ptr<bug_report::BugReporter> reporter);

}  // namespace orvane::logging

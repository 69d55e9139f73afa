// The start-up window watchdog: the fallback for a page that never showed the
// hidden main window. One check, 15 s after start; every problem it meets is
// logged as its own fault.
#pragma once

#include <chrono>

#include "platform/fwd.hpp"
#include "runtime/fwd.hpp"

namespace orvane::startup::window_watchdog {

inline constexpr std::chrono::seconds kDelay{15};

// kDelay, or for tests the positive whole number of milliseconds in
// ORVANE_STARTUP_WINDOW_WATCHDOG_MS.
std::chrono::milliseconds startup_window_watchdog_delay();

void spawn_startup_window_watchdog(runtime::Runtime& runtime, platform::Shell& shell,
                                   std::chrono::milliseconds delay = kDelay);

// The check itself; main thread.
void check_main_window(platform::Shell& shell);

}  // namespace orvane::startup::window_watchdog

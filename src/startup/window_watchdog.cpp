/*
 * Waits once on the runtime, then has the main thread look for the window called "main". A missing
 * window can only be logged; a hidden one is logged and then shown, with a second fault if showing
 * it fails; a visible one ends the check silently. The wait holds the shell by reference, so the
 * shell must outlive both the timer and the posted check.
 */
#include "startup/window_watchdog.hpp"

#include <boost/asio/steady_timer.hpp>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/lifecycle.hpp"
#include "app/version.hpp"
#include "contracts/desktop_fault.hpp"
#include "logging/logger.hpp"
#include "platform/shell.hpp"
#include "runtime/runtime.hpp"

namespace orvane::startup::window_watchdog {

namespace {

void log_fault(std::string_view message, std::string_view event, std::string_view operation,
               std::string_view source_kind) {
  using contracts::desktop_fault::ClientFaultV1;
  // Made afresh per call, so two faults from one check carry different incident ids.
  auto fault = ClientFaultV1::make(contracts::desktop_fault::DesktopErrorCode::Core9001);
  logging::error("orvane::startup", message,
                 {{"event", event},
                  {"error_code", "OVX-CORE-9001"},
                  {"incident_id", fault.incident_id()},
                  {"operation", operation},
                  {"source_kind", source_kind},
                  {"phase", "startup"},
                  {"elapsed_ms", std::uint64_t{15000}},
                  {"app_version", app::version()}});
}

}  // namespace

std::chrono::milliseconds startup_window_watchdog_delay() {
  const char* text = std::getenv("ORVANE_STARTUP_WINDOW_WATCHDOG_MS");
  if (text == nullptr) return kDelay;
  const std::string_view digits(text);
  std::uint32_t ms = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
  // The whole text must be digits: "200" gives 200 ms, while "200ms", "-5", "0", an empty value
  // and a number beyond 32 bits fall back to kDelay.
  if (error != std::errc{} || end != digits.data() + digits.size() || ms == 0) return kDelay;
  return std::chrono::milliseconds(ms);
}

void check_main_window(platform::Shell& shell) {
  platform::Window* window = shell.window("main");
  if (window == nullptr) {
    log_fault("桌面启动超时后仍找不到主窗口", "desktop_startup_window_timeout", "desktop.startup.window_timeout",
              "windowMissing");
    return;
  }
  if (window->is_visible()) return;
  log_fault("桌面启动超时后主窗口仍不可见，执行显示兜底", "desktop_startup_window_timeout",
            "desktop.startup.window_timeout", "windowHidden");
  if (!app::lifecycle::show_and_focus_main_window(shell))
    log_fault("桌面启动显示兜底失败", "desktop_startup_window_show_failed", "desktop.startup.window_show", "windowShow");
}

void spawn_startup_window_watchdog(runtime::Runtime& runtime, platform::Shell& shell,
                                   std::chrono::milliseconds delay) {
  // The lambda captures nothing and takes its values as parameters, because the coroutine frame
  // keeps parameters but not the captures of a temporary lambda.
  runtime.spawn([](platform::Shell& shell, std::chrono::milliseconds delay) -> runtime::Task<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    // A cancelled wait throws here, so the check is not posted.
    co_await timer.async_wait(boost::asio::use_awaitable);
    // Windows belong to the main thread.
    shell.post_to_main([&shell] { check_main_window(shell); });
  }(shell, delay));
}

}  // namespace orvane::startup::window_watchdog

/*
 * Stops bound agents that nobody is using. A sweep collects the idle sessions with their last-use
 * times, newest first, and picks those past the keep count or the idle limit. Each pick is checked
 * again under its session lock, since it may have been used after the list was made.
 */
#include "agent_runtime/service_idle_stop.hpp"

#include <algorithm>

#include "logging/logger.hpp"

namespace orvane::agent_runtime::service {

runtime::Task<void> IdleStop::stop_idle_agents() {
  // A pass that finds a binding another pass already took would return while
  // that agent is still stopping.
  auto sweep = co_await sweep_lock_.lock();
  const auto busy = co_await runs_.sessions_with_active_runs();
  auto idle = co_await bound_.last_uses(busy);
  std::sort(idle.begin(), idle.end(), std::greater<>());  // most recently used first
  const auto now = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < idle.size(); ++i) {
    auto& [used, session_id] = idle[i];
    // With `idle_keep` 2 and four idle sessions, indexes 2 and 3 stop however recent they are; 0
    // and 1 stop only after `idle_stop`.
    if (i >= limits_.idle_keep || now - used >= limits_.idle_stop) co_await stop_if_idle(std::move(session_id), used);
  }
}

runtime::Task<void> IdleStop::stop_if_idle(std::string session_id, std::chrono::steady_clock::time_point used) {
  auto lock = co_await bound_.session_lock(session_id);
  auto session_guard = co_await lock->lock();
  auto binding = co_await bound_.find_binding(session_id);
  if (!binding || binding->last_used != used || (co_await runs_.sessions_with_active_runs()).contains(session_id))
    co_return;
  // The binding goes first and the control server last, even when the stop fails.
  co_await bound_.erase_binding(session_id);
  auto stopped = co_await supervisor_.stop(binding->process_key, kIdleStopGrace);
  co_await bound_.drop_control_server(session_id);
  if (!stopped) {
    logging::warn(kServiceLogTarget, "Idle Pi process stop failed",
                  {{"operation", "agent.runtime.idle_stop"}, {"error_category", stopped.error().diagnostic_category()}});
    co_return;
  }
  logging::info(kServiceLogTarget, "Idle Pi process stopped", {{"operation", "agent.runtime.idle_stop"}});
}

}  // namespace orvane::agent_runtime::service

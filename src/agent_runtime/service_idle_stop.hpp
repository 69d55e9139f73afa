// The idle stop: a bound agent with no active run is stopped once it was not
// used for `RunLimits::idle_stop`, and so is every idle one beyond the
// `idle_keep` most recently used. Invariants:
// - One sweep at a time.
// - A binding is dropped only under its session's lock, and only when the
//   session has no active run and was not used since the sweep looked.
#pragma once

#include "agent_runtime/service_bound_sessions.hpp"

namespace orvane::agent_runtime::service {

class IdleStop {
 public:
  IdleStop(BoundSessions& bound, supervisor::AgentRuntimeSupervisor& supervisor, RunHooks& runs,
           const RunLimits& limits)
      : bound_(bound), supervisor_(supervisor), runs_(runs), limits_(limits) {}

  runtime::Task<void> stop_idle_agents();

 private:
  runtime::Task<void> stop_if_idle(std::string session_id, std::chrono::steady_clock::time_point used);

  BoundSessions& bound_;
  supervisor::AgentRuntimeSupervisor& supervisor_;
  RunHooks& runs_;
  const RunLimits& limits_;
  runtime::AsyncMutex sweep_lock_;
};

}  // namespace orvane::agent_runtime::service

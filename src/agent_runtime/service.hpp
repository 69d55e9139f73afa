// The agent runtime service as far as the supervisor needs it: the one
// supervisor of the application, the control servers it keeps for bound
// sessions and package runs, and the shutdown at exit. The bindings, runs and
// start-up phase join it with the session binding and run issues.
#pragma once

#include <map>
#include <string>

#include "agent_runtime/control_server.hpp"
#include "agent_runtime/supervisor.hpp"
#include "runtime/async_mutex.hpp"

namespace orvane::agent_runtime::service {

inline constexpr auto kShutdownGrace = std::chrono::seconds(5);

class AgentRuntimeService {
 public:
  const supervisor::AgentRuntimeSupervisor& supervisor() const { return supervisor_; }

  // Keeps `server` under `key`; one already there is dropped, which stops it.
  runtime::Task<void> keep_control_server(std::string key, control_server::ControlServer server);
  runtime::Task<std::size_t> control_server_count();

  // Stops every agent process (running ones get an abort first), then drops
  // the control servers. A failed stop returns its error and keeps them.
  runtime::Task<Result<void>> shutdown();

 private:
  supervisor::AgentRuntimeSupervisor supervisor_;
  runtime::AsyncMutex control_servers_lock_;
  std::map<std::string, control_server::ControlServer> control_servers_;
};

}  // namespace orvane::agent_runtime::service

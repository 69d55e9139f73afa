#include "agent_runtime/service.hpp"

namespace orvane::agent_runtime::service {

runtime::Task<void> AgentRuntimeService::keep_control_server(std::string key, control_server::ControlServer server) {
  auto guard = co_await control_servers_lock_.lock();
  control_servers_.insert_or_assign(std::move(key), std::move(server));
}

runtime::Task<std::size_t> AgentRuntimeService::control_server_count() {
  auto guard = co_await control_servers_lock_.lock();
  co_return control_servers_.size();
}

runtime::Task<Result<void>> AgentRuntimeService::shutdown() {
  if (auto stopped = co_await supervisor_.shutdown_all(kShutdownGrace); !stopped) co_return fail(stopped.error());
  auto guard = co_await control_servers_lock_.lock();
  control_servers_.clear();
  co_return Result<void>{};
}

}  // namespace orvane::agent_runtime::service

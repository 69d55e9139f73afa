// What is bound now: a lock per chat session, the binding of each bound
// session, the control server of each, and the commands sent to a bound
// process. Invariants:
// - The binding map and the control-server map each have their own lock,
//   held only for one copy, insertion or removal.
// - A session's lock is made once and kept; the changes of that session's
//   binding run under it (`Binding`, `IdleStop`).
#pragma once

#include "agent_runtime/service_types.hpp"

namespace orvane::agent_runtime::service {

class BoundSessions {
 public:
  using LastUses = std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>>;

  BoundSessions(supervisor::AgentRuntimeSupervisor& supervisor, const RunLimits& limits)
      : supervisor_(supervisor), limits_(limits) {}

  runtime::Task<std::shared_ptr<runtime::AsyncMutex>> session_lock(const std::string& session_id);
  runtime::Task<std::optional<RuntimeBinding>> find_binding(const std::string& session_id);
  // A copy of the session's binding, or "agent session is not bound".
  runtime::Task<Result<RuntimeBinding>> require_binding(std::string session_id);
  // Marks the session's binding as used now.
  runtime::Task<void> touch_binding(const std::string& session_id);
  // The process of some binding on this provider and account.
  runtime::Task<std::optional<supervisor::PiProcessKey>> bound_process(const std::string& provider_id,
                                                                       const std::optional<std::string>& account_id);
  // When the binding of each session outside `busy` was last used.
  runtime::Task<LastUses> last_uses(const std::set<std::string>& busy);
  runtime::Task<void> erase_binding(const std::string& session_id);

  runtime::Task<void> keep_control_server(std::string key, control_server::ControlServer server);
  runtime::Task<void> drop_control_server(const std::string& session_id);
  runtime::Task<std::size_t> control_server_count();
  // Records the user's approval of one tool call with the tool backend of
  // the asking process's control server.
  runtime::Task<void> grant_tool_call(const supervisor::PiProcessKey& key, const std::array<std::string, 3>& call,
                                      const std::optional<std::string>& context_id);

  // Sends one official RPC command to the process of `key` and returns its answer whole.
  runtime::Task<Result<nlohmann::json>> request_official(supervisor::PiProcessKey key, std::string command,
                                                         nlohmann::json params, std::optional<std::string> run_id);
  // The same, checked for success.
  runtime::Task<Result<nlohmann::json>> official_for(const supervisor::PiProcessKey& key, std::string command,
                                                     nlohmann::json params);
  // The same, to the process of the session's binding.
  runtime::Task<Result<nlohmann::json>> official_for_session(std::string session_id, std::string command,
                                                             nlohmann::json params);

 protected:
  supervisor::AgentRuntimeSupervisor& supervisor_;
  const RunLimits& limits_;
  runtime::AsyncMutex session_locks_lock_;
  std::map<std::string, std::shared_ptr<runtime::AsyncMutex>> session_locks_;
  runtime::AsyncRwLock bindings_lock_;
  std::map<std::string, RuntimeBinding> bindings_;
  runtime::AsyncMutex control_servers_lock_;
  std::map<std::string, control_server::ControlServer> control_servers_;
};

}  // namespace orvane::agent_runtime::service

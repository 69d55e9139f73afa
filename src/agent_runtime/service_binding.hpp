// Session binding: a chat session paired with one agent process and its
// private control server, and the stored row of the pair; what is bound now
// is held by `BoundSessions`, the idle stop is `IdleStop`.
// Invariant: a binding change of one session (bind, rebind, unbind, the end
// of its process) runs wholly under that session's lock.
#pragma once

#include "agent_runtime/service_bound_sessions.hpp"

namespace orvane::agent_runtime::service {

class Packages;
class Preparation;
class ProviderConfig;

class Binding : public BoundSessions {
 public:
  struct Parts : ServiceHandles {
    Preparation& preparation;
    Packages& packages;
    const ProviderConfig& provider_config;
    RunHooks& runs;
  };
  Binding(supervisor::AgentRuntimeSupervisor& supervisor, const RunLimits& limits, Parts parts)
      : BoundSessions(supervisor, limits), parts_(std::move(parts)) {}

  // Reuses the session's binding when nothing of it changed and its process
  // is ready, else replaces it with a new process and control server.
  static runtime::Task<Result<product::SessionBinding>> bind_session(std::shared_ptr<Binding> self,
                                                                     product::SessionBindRequest request);
  // Rebinds on `route`, keeping the preferred plugins, mode and locale.
  static runtime::Task<Result<product::SessionBinding>> set_route(std::shared_ptr<Binding> self, std::string session_id,
                                                                  llm::provider::ModelRoute route);
  // The in-memory binding, else the one built from the stored row, else none.
  runtime::Task<Result<std::optional<product::SessionBinding>>> binding(std::string session_id);
  runtime::Task<Result<void>> unbind_session(std::string session_id);
  runtime::Task<Result<void>> persist_binding(std::string row_id, std::string session_id, std::string runtime_session_id,
                                              std::string runtime_session_path, supervisor::PiProcessKey key);
  // The agent moved to another session file: the binding follows.
  runtime::Task<Result<product::SessionBinding>> refresh_binding_identity(std::string session_id);
  // After a process's stream ended: it leaves the supervisor, and its
  // session's binding and control server go, unless the session was rebound.
  runtime::Task<void> forget_ended_process(supervisor::PiProcessKey key,
                                           std::weak_ptr<supervisor::SupervisedProcess> ended);
  // Stops every agent process, then drops the control servers.
  runtime::Task<Result<void>> shutdown();

 private:
  runtime::Task<Result<product::SessionBinding>> bind_locked(std::shared_ptr<Binding> self,
                                                             product::SessionBindRequest request,
                                                             llm::provider::ModelRoute route, std::string locale);
  runtime::Task<Result<void>> replace_binding(const RuntimeBinding& current);
  runtime::Task<void> discard_new_process(const supervisor::PiProcessKey& key, const std::string& session_id);
  runtime::Task<Result<control_server::ControlServer>> start_session_control_server(
      const control_server::ControlServerConfig& config, const std::string& session_id,
      const PluginSelection& selection, chat::ChatPermissionMode mode,
      std::shared_ptr<control_server::CredentialControlBackend> credentials);

  Parts parts_;
};

}  // namespace orvane::agent_runtime::service

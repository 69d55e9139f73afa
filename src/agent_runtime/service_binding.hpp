// Session binding: a chat session paired with one agent process and its
// private control server, the stored row of the pair, and the idle stop.
// Invariants:
// - A binding change of one session (bind, rebind, unbind, idle stop, the
//   end of its process) runs wholly under that session's lock.
// - The binding map and the control-server map each have their own lock,
//   held only for one copy, insertion or removal.
// - One idle sweep at a time.
#pragma once

#include "agent_runtime/service_types.hpp"

namespace orvane::agent_runtime::service {

class Packages;
class Preparation;
class ProviderConfig;

class Binding {
 public:
  struct Parts {
    supervisor::AgentRuntimeSupervisor& supervisor;
    Preparation& preparation;
    Packages& packages;
    const ProviderConfig& provider_config;
    RunHooks& runs;
    const RunLimits& limits;
  };
  Binding(AppHandle app, std::shared_ptr<storage::StorageEngine> storage,
          std::shared_ptr<llm::provider::LlmProviderService> providers, std::shared_ptr<config::ConfigService> config,
          std::shared_ptr<tools::registry::ToolRegistry> tools, Parts parts);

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
  runtime::Task<void> stop_idle_agents();
  runtime::Task<Result<void>> persist_binding(std::string row_id, std::string session_id, std::string runtime_session_id,
                                              std::string runtime_session_path, supervisor::PiProcessKey key);
  // The agent moved to another session file: the binding follows.
  runtime::Task<Result<product::SessionBinding>> refresh_binding_identity(std::string session_id);
  // After a process's stream ended: it leaves the supervisor, and its
  // session's binding and control server go, unless the session was rebound.
  runtime::Task<void> forget_ended_process(supervisor::PiProcessKey key,
                                           std::weak_ptr<supervisor::SupervisedProcess> ended);

  runtime::Task<std::shared_ptr<runtime::AsyncMutex>> session_lock(const std::string& session_id);
  runtime::Task<std::optional<RuntimeBinding>> find_binding(const std::string& session_id);
  // A copy of the session's binding, or "agent session is not bound".
  runtime::Task<Result<RuntimeBinding>> require_binding(std::string session_id);
  // Marks the session's binding as used now.
  runtime::Task<void> touch_binding(const std::string& session_id);
  // The process of some binding on this provider and account.
  runtime::Task<std::optional<supervisor::PiProcessKey>> bound_process(const std::string& provider_id,
                                                                       const std::optional<std::string>& account_id);

  runtime::Task<void> keep_control_server(std::string key, control_server::ControlServer server);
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
  // Stops every agent process, then drops the control servers.
  runtime::Task<Result<void>> shutdown();

 private:
  runtime::Task<void> stop_if_idle(std::string session_id, std::chrono::steady_clock::time_point used);
  runtime::Task<void> drop_control_server(const std::string& session_id);
  runtime::Task<Result<product::SessionBinding>> bind_locked(std::shared_ptr<Binding> self,
                                                             product::SessionBindRequest request,
                                                             llm::provider::ModelRoute route, std::string locale);
  runtime::Task<Result<void>> replace_binding(const RuntimeBinding& current);
  runtime::Task<void> discard_new_process(const supervisor::PiProcessKey& key, const std::string& session_id);
  runtime::Task<Result<control_server::ControlServer>> start_session_control_server(
      const control_server::ControlServerConfig& config, const std::string& session_id,
      const PluginSelection& selection, chat::ChatPermissionMode mode,
      std::shared_ptr<control_server::CredentialControlBackend> credentials);

  AppHandle app_;
  std::shared_ptr<storage::StorageEngine> storage_;
  std::shared_ptr<llm::provider::LlmProviderService> providers_;
  std::shared_ptr<config::ConfigService> config_;
  std::shared_ptr<tools::registry::ToolRegistry> tools_;
  supervisor::AgentRuntimeSupervisor& supervisor_;
  Preparation& preparation_;
  Packages& packages_;
  const ProviderConfig& provider_config_;
  RunHooks& runs_;
  const RunLimits& limits_;
  runtime::AsyncMutex idle_sweep_lock_;
  runtime::AsyncMutex session_locks_lock_;
  std::map<std::string, std::shared_ptr<runtime::AsyncMutex>> session_locks_;
  runtime::AsyncRwLock bindings_lock_;
  std::map<std::string, RuntimeBinding> bindings_;
  runtime::AsyncMutex control_servers_lock_;
  std::map<std::string, control_server::ControlServer> control_servers_;
};

}  // namespace orvane::agent_runtime::service

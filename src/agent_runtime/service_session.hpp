// Session reads and commands of a bound chat session: the agent's state,
// entries and tree mapped for the page; new, fork, clone, switch and name,
// after which the binding follows the agent's session file; the automatic
// retry switch. Its own state is the acknowledged retry switch per session,
// behind its own lock. Nothing here takes a session lock.
#pragma once

#include "agent_runtime/service_types.hpp"

namespace orvane::agent_runtime::service {

class Binding;

class Sessions {
 public:
  Sessions(supervisor::AgentRuntimeSupervisor& supervisor, Binding& binding)
      : supervisor_(supervisor), binding_(binding) {}

  // Each read asks the bound agent afresh.
  runtime::Task<Result<product::AgentSessionState>> session_state(std::string session_id);
  runtime::Task<Result<std::optional<std::string>>> current_leaf(supervisor::PiProcessKey key);
  runtime::Task<Result<std::vector<product::AgentSessionEntry>>> session_entries(std::string session_id);
  runtime::Task<Result<std::vector<product::AgentSessionTreeNode>>> session_tree(std::string session_id);

  static runtime::Task<Result<product::SessionBinding>> new_session(std::shared_ptr<Sessions> self,
                                                                    std::shared_ptr<Binding> binding,
                                                                    product::SessionBindRequest request);
  runtime::Task<Result<product::SessionBinding>> fork_session(std::string session_id, std::string entry_id);
  runtime::Task<Result<product::SessionBinding>> clone_session(std::string session_id,
                                                               std::optional<std::string> entry_id);
  runtime::Task<Result<product::AgentSessionState>> switch_session(std::string session_id,
                                                                   std::string target_session_id);
  runtime::Task<Result<product::AgentSessionState>> set_session_name(std::string session_id, std::string name);
  // Switches the agent's automatic retry; the session state after the switch.
  runtime::Task<Result<product::AgentSessionState>> set_auto_retry(product::AgentAutoRetryRequest request);

 private:
  supervisor::AgentRuntimeSupervisor& supervisor_;
  Binding& binding_;
  runtime::AsyncRwLock auto_retry_lock_;
  std::map<std::string, bool> auto_retry_;
};

}  // namespace orvane::agent_runtime::service

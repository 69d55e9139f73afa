// The agent's questions to the user and the routes of their answers: agent
// dialogs relayed from the event pump, project-trust prompts asked over a
// session's control socket, and the broadcast of both to the page.
// Invariants:
// - The dialog routes and the project-trust prompts each have their own
//   lock, held only for one lookup or change (and, when a session's prompts
//   are cancelled, for their answers), never across an agent, an emission or
//   the other lock.
// - A request is stored before it is emitted, so no answer comes before its
//   entry. A dialog's route leaves when its answer has reached the agent,
//   not when its run ends or its process exits.
#pragma once

#include "agent_runtime/event.hpp"
#include "agent_runtime/service_types.hpp"

namespace orvane::agent_runtime::service {

class Binding;

class AgentDialogs {
 public:
  AgentDialogs(platform::Shell& shell, supervisor::AgentRuntimeSupervisor& supervisor, Binding& binding,
               const RunLimits& limits)
      : shell_(shell), supervisor_(supervisor), binding_(binding), limits_(limits) {}

  // The agent's "extension_ui_request" event: an interactive one is routed
  // back to the asking process, then every one goes to the page.
  runtime::Task<Result<void>> relay_request(const supervisor::PiProcessKey& key, event::AgentEventEnvelope envelope);
  // Answers a pending project-trust prompt or agent dialog. With a session,
  // a request of another session counts as not pending.
  runtime::Task<Result<void>> respond_extension_ui(product::ExtensionUiResponse response,
                                                   std::optional<std::string> session_id);
  std::shared_ptr<control_server::ProjectTrustControlBackend> project_trust_control(std::string chat_session_id);
  // Answers every waiting project-trust prompt of the session with cancelled; the count.
  runtime::Task<std::size_t> cancel_pending_project_trust_requests(std::string chat_session_id);
  runtime::Broadcast<nlohmann::json>::Receiver subscribe_extension_ui_requests() const { return events_.subscribe(); }

 private:
  void emit_extension_ui_request(const nlohmann::json& request);

  platform::Shell& shell_;
  supervisor::AgentRuntimeSupervisor& supervisor_;
  Binding& binding_;
  const RunLimits& limits_;
  runtime::AsyncRwLock routes_lock_;
  std::map<std::string, PendingExtensionUi> routes_;
  std::shared_ptr<ProjectTrustRequests> project_trust_requests_ = std::make_shared<ProjectTrustRequests>();
  runtime::Broadcast<nlohmann::json> events_{kExtensionUiEventCapacity};
};

}  // namespace orvane::agent_runtime::service

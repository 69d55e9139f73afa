// Runs and their events: the run map (start, settlement, cancellation, the
// commands a running agent takes), the event pump of each bound process and
// the projection of its envelopes, the lease pass over the active runs, and
// the agent's questions to the user (agent dialogs and project-trust
// prompts) with the routes of their answers. Invariants:
// - The run map, the dialog routes and the project-trust prompts each sit
//   behind their own lock, held only for a copy or one change, never across
//   the database, an agent or an emission.
// - Finished runs stay in the map with their final status until the lease
//   pass drops them after the retention; only "queued" and "running" count
//   as active.
#pragma once

#include "agent_runtime/service_types.hpp"

namespace orvane::agent_runtime::service {

class Binding;

class Runs final : public RunHooks {
 public:
  Runs(AppHandle app, std::shared_ptr<storage::StorageEngine> storage, supervisor::AgentRuntimeSupervisor& supervisor,
       Binding& binding, const RunLimits& limits);

  // Registers a run under its execution id (replacing one of the same id).
  runtime::Task<void> track_run(std::string execution_id, TrackedRun run);
  runtime::Task<std::optional<TrackedRun>> tracked_run(std::string execution_id);
  runtime::Task<std::optional<product::AgentRunSummary>> active_run_for_session(std::string session_id);

  // Starts a run on the chat session's bound agent; answers once the agent
  // has accepted the prompt. A start that fails after registering the run
  // settles it as failed first.
  runtime::Task<Result<product::AgentRunSummary>> run(product::AgentRunRequest request);
  // Settles an active run once: final rows in one transaction, the final
  // summary kept in the run map, then the settled event.
  runtime::Task<Result<void>> finalize_run(std::string execution_id, std::string requested_status,
                                           std::optional<std::string> stop_reason);
  runtime::Task<Result<product::AgentRunSummary>> cancel(std::string execution_id);
  runtime::Task<Result<void>> queue_message(product::AgentQueueMessageRequest request, std::string command);
  runtime::Task<Result<void>> compact(product::AgentCompactionRequest request);
  runtime::Task<Result<void>> abort_retry(std::string execution_id);

  // The pump projects every envelope the process publishes from now on.
  static runtime::Task<Result<void>> launch_event_pump(std::shared_ptr<Runs> self, supervisor::PiProcessKey key);
  runtime::Task<Result<void>> handle_host_event(const supervisor::PiProcessKey& key, event::AgentEventEnvelope envelope);

  // Answers a pending project-trust prompt or agent dialog. With a session,
  // a request of another session counts as not pending.
  runtime::Task<Result<void>> respond_extension_ui(product::ExtensionUiResponse response,
                                                   std::optional<std::string> session_id);
  // Answers every waiting project-trust prompt of the session with cancelled; the count.
  runtime::Task<std::size_t> cancel_pending_project_trust_requests(std::string chat_session_id);
  runtime::Broadcast<nlohmann::json>::Receiver subscribe_product_events() const { return product_events_.subscribe(); }
  runtime::Broadcast<nlohmann::json>::Receiver subscribe_extension_ui_requests() const {
    return extension_ui_events_.subscribe();
  }

  // RunHooks.
  runtime::Task<std::uint32_t> active_run_count() override;
  runtime::Task<std::set<std::string>> sessions_with_active_runs() override;
  // Refreshes the active runs, fails the stale rows, emits the liveness of
  // every active run whatever the transaction gave.
  runtime::Task<Result<void>> maintain_active_run_leases() override;
  runtime::Task<Result<void>> pump_events(std::shared_ptr<void> owner, supervisor::PiProcessKey key) override;
  std::shared_ptr<control_server::ProjectTrustControlBackend> project_trust_control(
      std::string chat_session_id) override;

 private:
  runtime::Task<Result<void>> persist_run_start(const product::AgentRunRequest& request, const RuntimeBinding& binding,
                                                const std::string& execution_id);
  runtime::Task<Result<void>> check_client_message_ids(const product::AgentRunRequest& request);
  runtime::Task<Result<TrackedRun>> known_run(const std::string& execution_id);
  static runtime::Task<void> event_pump(std::shared_ptr<Runs> self, supervisor::PiProcessKey key,
                                        std::weak_ptr<supervisor::SupervisedProcess> process,
                                        std::shared_ptr<supervisor::EventFeed> feed);
  runtime::Task<void> fail_active_runs_for_key(supervisor::PiProcessKey key);
  // Every host event but a text delta: its rows, its run's record, then the page.
  runtime::Task<Result<void>> handle_recorded_event(const supervisor::PiProcessKey& key,
                                                    event::AgentEventEnvelope envelope, std::string type);
  // A reply's usage ("message_end") or final text ("agent_end") on its run.
  runtime::Task<void> record_reply(const std::string& run_id, const std::string& type, const nlohmann::json& payload);
  // "agent_settled" settles the run; "extension_ui_request" routes an agent dialog.
  runtime::Task<Result<void>> handle_control_event(const supervisor::PiProcessKey& key,
                                                   event::AgentEventEnvelope envelope, const std::string& type);
  // Appends the writes of a session entry of a tracked run.
  runtime::Task<void> entry_statements(const std::string& run_id, const nlohmann::json& payload,
                                       std::vector<Statement>& statements);
  runtime::Task<Result<void>> exec_transaction(std::vector<Statement> statements);
  runtime::Task<Result<nlohmann::json>> request_official(supervisor::PiProcessKey key, std::string command,
                                                         nlohmann::json params, std::optional<std::string> run_id);
  runtime::Task<void> touch_binding(const std::string& session_id);
  void emit_product_event(nlohmann::ordered_json payload);
  // The same with the page's payload text already written.
  void emit_page_event(std::string_view payload_text);
  void emit_extension_ui_request(nlohmann::json request);

  AppHandle app_;
  std::shared_ptr<storage::StorageEngine> storage_;
  supervisor::AgentRuntimeSupervisor& supervisor_;
  Binding& binding_;
  const RunLimits& limits_;
  runtime::AsyncRwLock runs_lock_;
  std::map<std::string, TrackedRun> runs_;
  runtime::AsyncRwLock extension_ui_routes_lock_;
  std::map<std::string, PendingExtensionUi> extension_ui_routes_;
  std::shared_ptr<ProjectTrustRequests> project_trust_requests_ = std::make_shared<ProjectTrustRequests>();
  runtime::Broadcast<nlohmann::json> product_events_{kProductEventCapacity};
  runtime::Broadcast<nlohmann::json> extension_ui_events_{kExtensionUiEventCapacity};
};

}  // namespace orvane::agent_runtime::service

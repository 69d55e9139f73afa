// The run lifecycle: start, settlement, cancellation, the commands a running
// agent takes beside its prompt, and the lease pass; the parts below reach
// it through `RunHooks`. It holds no lock, only the broadcast of its page
// events: the runs are the `RunMap`'s, the agent's questions the
// `AgentDialogs`', and `EventPump` projects the agent's events.
#pragma once

#include "agent_runtime/service_types.hpp"

namespace orvane::agent_runtime::service {

class AgentDialogs;
class Binding;
class EventPump;
class RunMap;

class Runs final : public RunHooks {
 public:
  Runs(AppHandle app, std::shared_ptr<storage::StorageEngine> storage, supervisor::AgentRuntimeSupervisor& supervisor,
       Binding& binding, RunMap& run_map, EventPump& events, AgentDialogs& dialogs, const RunLimits& limits);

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

  void emit_product_event(nlohmann::ordered_json payload);
  // The same with the page's payload text already written.
  void emit_page_event(std::string_view payload_text);
  runtime::Broadcast<nlohmann::json>::Receiver subscribe_product_events() const { return product_events_.subscribe(); }

  // RunHooks.
  runtime::Task<std::uint32_t> active_run_count() override;
  runtime::Task<std::set<std::string>> sessions_with_active_runs() override;
  runtime::Task<Result<void>> maintain_active_run_leases() override;
  runtime::Task<Result<void>> pump_events(std::shared_ptr<void> owner, supervisor::PiProcessKey key) override;
  std::shared_ptr<control_server::ProjectTrustControlBackend> project_trust_control(
      std::string chat_session_id) override;

 private:
  runtime::Task<Result<void>> persist_run_start(const product::AgentRunRequest& request, const RuntimeBinding& binding,
                                                const std::string& execution_id);
  runtime::Task<Result<void>> check_client_message_ids(const product::AgentRunRequest& request);
  runtime::Task<Result<TrackedRun>> known_run(const std::string& execution_id);

  AppHandle app_;
  std::shared_ptr<storage::StorageEngine> storage_;
  supervisor::AgentRuntimeSupervisor& supervisor_;
  Binding& binding_;
  RunMap& run_map_;
  EventPump& events_;
  AgentDialogs& dialogs_;
  const RunLimits& limits_;
  runtime::Broadcast<nlohmann::json> product_events_{kProductEventCapacity};
};

}  // namespace orvane::agent_runtime::service

// The event pump of each bound agent process and the projection of its
// envelopes onto the run map, the database and the page. It holds no state
// or lock of its own: the runs are the `RunMap`'s, the dialogs the
// `AgentDialogs`', and a settlement goes through `Runs::finalize_run`.
#pragma once

#include "agent_runtime/event.hpp"
#include "agent_runtime/service_types.hpp"

namespace orvane::agent_runtime::service {

class AgentDialogs;
class Binding;
class RunMap;
class Runs;

class EventPump {
 public:
  EventPump(AppHandle app, std::shared_ptr<storage::StorageEngine> storage,
            supervisor::AgentRuntimeSupervisor& supervisor, Binding& binding, Runs& runs, RunMap& run_map,
            AgentDialogs& dialogs)
      : app_(app), storage_(std::move(storage)), supervisor_(supervisor), binding_(binding), runs_(runs),
        run_map_(run_map), dialogs_(dialogs) {}

  // The pump projects every envelope the process publishes from now on.
  static runtime::Task<Result<void>> launch(std::shared_ptr<EventPump> self, supervisor::PiProcessKey key);
  runtime::Task<Result<void>> handle_host_event(const supervisor::PiProcessKey& key, event::AgentEventEnvelope envelope);

 private:
  static runtime::Task<void> event_pump(std::shared_ptr<EventPump> self, supervisor::PiProcessKey key,
                                        std::weak_ptr<supervisor::SupervisedProcess> process,
                                        std::shared_ptr<supervisor::EventFeed> feed);
  runtime::Task<void> fail_active_runs_for_key(supervisor::PiProcessKey key);
  // Every host event but a text delta: its rows, its run's record, then the page.
  runtime::Task<Result<void>> handle_recorded_event(const supervisor::PiProcessKey& key,
                                                    event::AgentEventEnvelope envelope, std::string type);
  // A reply's usage ("message_end") or final text ("agent_end") on its run.
  runtime::Task<void> record_reply(const std::string& run_id, const std::string& type, const nlohmann::json& payload);
  // "agent_settled" settles the run; "extension_ui_request" goes to the dialogs.
  runtime::Task<Result<void>> handle_control_event(const supervisor::PiProcessKey& key,
                                                   event::AgentEventEnvelope envelope, const std::string& type);
  // Appends the writes of a session entry of a tracked run.
  runtime::Task<void> entry_statements(const std::string& run_id, const nlohmann::json& payload,
                                       std::vector<Statement>& statements);

  AppHandle app_;
  std::shared_ptr<storage::StorageEngine> storage_;
  supervisor::AgentRuntimeSupervisor& supervisor_;
  Binding& binding_;
  Runs& runs_;
  RunMap& run_map_;
  AgentDialogs& dialogs_;
};

}  // namespace orvane::agent_runtime::service

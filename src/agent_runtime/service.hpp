// The agent runtime service: the one face the commands and the start-up see
// of the chat agent. It is made of parts, each with its own state and locks,
// and its methods forward to them:
// - `Binding` (service_binding.hpp): sessions paired with agent processes and
//   their control servers, and their rows; what is bound now it holds as a
//   `BoundSessions` (service_bound_sessions.hpp); `IdleStop`
//   (service_idle_stop.hpp): the stop of agents left idle;
// - `Runs` (service_runs.hpp): run start, settlement, cancellation, the
//   commands beside the prompt and the lease pass, over the `RunMap`
//   (service_run_map.hpp: the live runs); `EventPump` (service_events.hpp):
//   the event pump and projection; `AgentDialogs` (service_agent_dialogs.hpp):
//   agent dialogs, project-trust prompts and the routes of their answers;
// - `Preparation` (service_prepare.hpp): the Node runtime, the doctor, the
//   legacy migration, the readiness record;
// - `Packages` (service_packages.hpp): package operations and the plugin
//   selection of a launch;
// - `Sessions` (service_session.hpp) and `Models` (service_models.hpp): the
//   session and model commands of a bound agent; `ProviderConfig`
//   (service_provider_config.hpp): the provider documents of a launch.
// Parts reach each other through references given at construction; the
// parts below the runs reach them only through `RunHooks`. The lease task,
// started by `create`, holds only a weak handle: the service is never kept
// alive by it, and the task ends at the first tick after the service is gone.
// Lock order (what may be held while taking what): a run start holds its
// session's lock (`BoundSessions`) while it takes the run map's, the binding
// map's and the supervisor's locks; the idle stop holds its sweep lock, then a session's
// lock, while it asks the run map for the busy sessions; the first
// preparation holds its reconciliation lock across a lease pass. The run
// map's and the dialogs' locks are never held while another lock is taken.
#pragma once

#include "agent_runtime/service_agent_dialogs.hpp"
#include "agent_runtime/service_binding.hpp"
#include "agent_runtime/service_events.hpp"
#include "agent_runtime/service_idle_stop.hpp"
#include "agent_runtime/service_models.hpp"
#include "agent_runtime/service_packages.hpp"
#include "agent_runtime/service_prepare.hpp"
#include "agent_runtime/service_provider_config.hpp"
#include "agent_runtime/service_run_map.hpp"
#include "agent_runtime/service_runs.hpp"
#include "agent_runtime/service_session.hpp"
#include "agent_runtime/service_types.hpp"

namespace orvane::agent_runtime::service {

class AgentRuntimeService {
  struct Private {};

 public:
  using Service = std::shared_ptr<AgentRuntimeService>;

  AgentRuntimeService(Private, AppHandle app, std::shared_ptr<storage::StorageEngine> storage,
                      std::shared_ptr<llm::provider::LlmProviderService> providers,
                      std::shared_ptr<config::ConfigService> config,
                      std::shared_ptr<tools::registry::ToolRegistry> tools);

  // Builds the service and starts its lease task; cannot fail.
  static Service create(AppHandle app, std::shared_ptr<storage::StorageEngine> storage,
                        std::shared_ptr<llm::provider::LlmProviderService> providers,
                        std::shared_ptr<config::ConfigService> config,
                        std::shared_ptr<tools::registry::ToolRegistry> tools);

  const supervisor::AgentRuntimeSupervisor& supervisor() const { return supervisor_; }

  // Keeps `server` under `key`; one already there is dropped, which stops it.
  runtime::Task<void> keep_control_server(std::string key, control_server::ControlServer server) {
    return binding_.keep_control_server(std::move(key), std::move(server));
  }
  runtime::Task<std::size_t> control_server_count() { return binding_.control_server_count(); }
  // Runs the statements in order as one transaction: all or nothing.
  runtime::Task<Result<void>> exec_transaction(std::vector<Statement> statements) {
    return service::exec_transaction(*storage_, std::move(statements));
  }
  // One lease pass: refresh the active runs, fail the stale rows, emit the
  // liveness of every active run whatever the transaction gave.
  runtime::Task<Result<void>> maintain_active_run_leases() { return runs_.maintain_active_run_leases(); }

  // Preparation.
  Result<std::filesystem::path> agent_data_dir() const { return preparation_.agent_data_dir(); }
  Result<std::filesystem::path> runtime_resource_root() const { return preparation_.runtime_resource_root(); }
  runtime::Task<Result<platform_node_runtime::PreparedPlatformNodeRuntime>> prepared_node() {
    return preparation_.prepared_node();
  }
  runtime::Task<Result<product::ProductAgentRuntimeState>> prepare() { return preparation_.prepare(); }
  runtime::Task<product::ProductAgentRuntimeState> state() { return preparation_.state(); }
  runtime::Task<void> set_readiness(std::string phase, std::optional<std::string> code) {
    return preparation_.set_readiness(std::move(phase), std::move(code));
  }

  // Sends one official RPC command to the process of `key` and returns its
  // answer whole; the caller checks success.
  runtime::Task<Result<nlohmann::json>> request_official(supervisor::PiProcessKey key, std::string command,
                                                         nlohmann::json params, std::optional<std::string> run_id) {
    return binding_.request_official(std::move(key), std::move(command), std::move(params), std::move(run_id));
  }

  // Packages and the plugin selection.
  runtime::Task<Result<PluginSelection>> resolve_plugin_selection(std::vector<std::string> preferred_plugin_ids) {
    return packages_.resolve_plugin_selection(std::move(preferred_plugin_ids));
  }
  runtime::Task<Result<std::filesystem::path>> session_working_directory(std::string session_id) {
    return packages_.session_working_directory(std::move(session_id));
  }
  runtime::Task<Result<nlohmann::json>> execute_package_operation(packages::PackageRequest request,
                                                                  std::optional<std::string> session_id) {
    return packages_.execute_package_operation(std::move(request), std::move(session_id));
  }
  runtime::Task<Result<product::AgentPackageRecord>> install_package(product::AgentPackageInstallRequest request) {
    return packages_.install_package(std::move(request));
  }
  runtime::Task<Result<product::AgentPackageRecord>> update_package(product::AgentPackageMutationRequest request) {
    return packages_.update_package(std::move(request));
  }
  runtime::Task<Result<void>> remove_package(product::AgentPackageMutationRequest request) {
    return packages_.remove_package(std::move(request));
  }
  runtime::Task<Result<product::AgentPackageRecord>> set_package_enabled(product::AgentPackageStateRequest request) {
    return packages_.set_package_enabled(std::move(request));
  }
  runtime::Task<Result<std::vector<product::AgentPackageRecord>>> list_packages(std::optional<std::string> session_id) {
    return packages_.list_packages(std::move(session_id));
  }
  void emit_package_event(std::string_view operation, const product::AgentPackageRecord* record,
                          std::optional<std::string> package_id) {
    packages_.emit_package_event(operation, record, std::move(package_id));
  }
  std::uint64_t package_generation() const { return packages_.package_generation(); }
  void note_package_change() { packages_.note_package_change(); }

  // Provider documents.
  nlohmann::json managed_provider_config(std::string_view chat_session_id,
                                         const llm::provider::ModelRoute& route) const {
    return provider_config_.managed_provider_config(chat_session_id, route);
  }
  Result<ProviderDocuments> provider_documents(std::string_view chat_session_id, const llm::provider::ModelRoute& route,
                                               const llm::provider::ProviderAccountSummary* account) const {
    return provider_config_.provider_documents(chat_session_id, route, account);
  }

  // Runs.
  runtime::Task<void> track_run(std::string execution_id, TrackedRun run) {
    return run_map_.track(std::move(execution_id), std::move(run));
  }
  runtime::Task<std::optional<TrackedRun>> tracked_run(std::string execution_id) {
    return run_map_.find(std::move(execution_id));
  }
  // Before the first run; tests shorten the waits.
  void set_run_limits(RunLimits limits) { limits_ = limits; }
  runtime::Task<Result<product::AgentRunSummary>> run(product::AgentRunRequest request) {
    return runs_.run(std::move(request));
  }
  runtime::Task<Result<void>> finalize_run(std::string execution_id, std::string requested_status,
                                           std::optional<std::string> stop_reason) {
    return runs_.finalize_run(std::move(execution_id), std::move(requested_status), std::move(stop_reason));
  }
  runtime::Task<Result<product::AgentRunSummary>> cancel(std::string execution_id) {
    return runs_.cancel(std::move(execution_id));
  }
  runtime::Task<Result<void>> steer(product::AgentQueueMessageRequest request) {
    return runs_.queue_message(std::move(request), "steer");
  }
  runtime::Task<Result<void>> follow_up(product::AgentQueueMessageRequest request) {
    return runs_.queue_message(std::move(request), "follow_up");
  }
  runtime::Task<Result<void>> compact(product::AgentCompactionRequest request) {
    return runs_.compact(std::move(request));
  }
  runtime::Task<Result<void>> abort_retry(std::string execution_id) { return runs_.abort_retry(std::move(execution_id)); }
  runtime::Task<std::optional<product::AgentRunSummary>> active_run_for_session(std::string session_id) {
    return run_map_.active_for_session(std::move(session_id));
  }
  static runtime::Task<Result<void>> launch_event_pump(Service self, supervisor::PiProcessKey key) {
    return EventPump::launch(std::shared_ptr<EventPump>(self, &self->events_), std::move(key));
  }
  runtime::Task<Result<void>> handle_host_event(const supervisor::PiProcessKey& key, event::AgentEventEnvelope envelope) {
    return events_.handle_host_event(key, std::move(envelope));
  }
  runtime::Broadcast<nlohmann::json>::Receiver subscribe_product_events() const {
    return runs_.subscribe_product_events();
  }

  // Agent dialogs and project-trust prompts.
  runtime::Broadcast<nlohmann::json>::Receiver subscribe_extension_ui_requests() const {
    return dialogs_.subscribe_extension_ui_requests();
  }
  runtime::Task<Result<void>> respond_extension_ui(product::ExtensionUiResponse response,
                                                   std::optional<std::string> session_id = std::nullopt) {
    return dialogs_.respond_extension_ui(std::move(response), std::move(session_id));
  }
  std::shared_ptr<control_server::ProjectTrustControlBackend> project_trust_control(std::string chat_session_id) {
    return dialogs_.project_trust_control(std::move(chat_session_id));
  }
  runtime::Task<std::size_t> cancel_pending_project_trust_requests(std::string chat_session_id) {
    return dialogs_.cancel_pending_project_trust_requests(std::move(chat_session_id));
  }

  // The release check of the managed model: with `access_token` as the
  // transient device token, a thinking-off probe and then a thinking-on
  // probe, each on its own new chat session bound on the managed route.
  static runtime::Task<Result<ManagedModelCanarySummary>> run_release_managed_model_canary(Service service,
                                                                                           std::string access_token);
  static runtime::Task<Result<ManagedModelCanaryReport>> run_release_managed_model_canary_check(
      Service service, std::string model_id, std::string thinking_level, bool reasoning_required);

  // Stops every agent process (running ones get an abort first), then drops
  // the control servers. A failed stop returns its error and keeps them.
  runtime::Task<Result<void>> shutdown() { return binding_.shutdown(); }
  // The same, run on the service's runtime while the calling thread waits.
  Result<void> shutdown_blocking();

  // Binding: a bind runs under the session's lock.
  static runtime::Task<Result<product::SessionBinding>> bind_session(Service service,
                                                                     product::SessionBindRequest request) {
    return Binding::bind_session(binding_of(service), std::move(request));
  }
  static runtime::Task<Result<product::SessionBinding>> set_route(Service service, std::string session_id,
                                                                  llm::provider::ModelRoute route) {
    return Binding::set_route(binding_of(service), std::move(session_id), std::move(route));
  }
  runtime::Task<Result<std::optional<product::SessionBinding>>> binding(std::string session_id) {
    return binding_.binding(std::move(session_id));
  }
  runtime::Task<Result<void>> unbind_session(std::string session_id) {
    return binding_.unbind_session(std::move(session_id));
  }
  runtime::Task<Result<RuntimeBinding>> require_binding(std::string session_id) {
    return binding_.require_binding(std::move(session_id));
  }
  // Stops, as at exit, the agents of sessions without an active run that are
  // idle past the limit or beyond the kept count (least recently used
  // first); runs with every lease pass.
  runtime::Task<void> stop_idle_agents() { return idle_stop_.stop_idle_agents(); }
  runtime::Task<Result<void>> persist_binding(std::string row_id, std::string session_id, std::string runtime_session_id,
                                              std::string runtime_session_path, supervisor::PiProcessKey key) {
    return binding_.persist_binding(std::move(row_id), std::move(session_id), std::move(runtime_session_id),
                                    std::move(runtime_session_path), std::move(key));
  }

  // Session reads and commands.
  runtime::Task<Result<product::AgentSessionState>> session_state(std::string session_id) {
    return sessions_.session_state(std::move(session_id));
  }
  runtime::Task<Result<std::optional<std::string>>> current_leaf(supervisor::PiProcessKey key) {
    return sessions_.current_leaf(std::move(key));
  }
  runtime::Task<Result<std::vector<product::AgentSessionEntry>>> session_entries(std::string session_id) {
    return sessions_.session_entries(std::move(session_id));
  }
  runtime::Task<Result<std::vector<product::AgentSessionTreeNode>>> session_tree(std::string session_id) {
    return sessions_.session_tree(std::move(session_id));
  }
  runtime::Task<Result<product::SessionBinding>> refresh_binding_identity(std::string session_id) {
    return binding_.refresh_binding_identity(std::move(session_id));
  }
  static runtime::Task<Result<product::SessionBinding>> new_session(Service service,
                                                                    product::SessionBindRequest request) {
    return Sessions::new_session(std::shared_ptr<Sessions>(service, &service->sessions_), binding_of(service),
                                 std::move(request));
  }
  runtime::Task<Result<product::SessionBinding>> fork_session(std::string session_id, std::string entry_id) {
    return sessions_.fork_session(std::move(session_id), std::move(entry_id));
  }
  runtime::Task<Result<product::SessionBinding>> clone_session(std::string session_id,
                                                               std::optional<std::string> entry_id) {
    return sessions_.clone_session(std::move(session_id), std::move(entry_id));
  }
  runtime::Task<Result<product::AgentSessionState>> switch_session(std::string session_id,
                                                                   std::string target_session_id) {
    return sessions_.switch_session(std::move(session_id), std::move(target_session_id));
  }
  runtime::Task<Result<product::AgentSessionState>> set_session_name(std::string session_id, std::string name) {
    return sessions_.set_session_name(std::move(session_id), std::move(name));
  }
  // Switches the agent's automatic retry; the session state after the switch.
  runtime::Task<Result<product::AgentSessionState>> set_auto_retry(product::AgentAutoRetryRequest request) {
    return sessions_.set_auto_retry(std::move(request));
  }

  // Providers and models.
  runtime::Task<Result<std::vector<product::AgentProviderSummary>>> provider_summaries() {
    return models_.provider_summaries();
  }
  runtime::Task<Result<std::vector<std::string>>> available_models(std::string provider_id,
                                                                   std::optional<std::string> account_id) {
    return models_.available_models(std::move(provider_id), std::move(account_id));
  }
  static runtime::Task<Result<void>> set_model(Service service, std::string session_id, std::string provider_id,
                                               std::string model_id) {
    return Models::set_model(binding_of(service), std::move(session_id), std::move(provider_id), std::move(model_id));
  }
  // `set_model`, then the session's state after it.
  static runtime::Task<Result<product::AgentSessionState>> set_model_reporting_state(Service service,
                                                                                     product::AgentModelRequest request);
  runtime::Task<Result<product::AgentSessionState>> set_thinking_level(std::string session_id, std::string level) {
    return models_.set_thinking_level(std::move(session_id), std::move(level));
  }

 private:
  static std::shared_ptr<Binding> binding_of(const Service& service) { return {service, &service->binding_}; }
  static runtime::Task<void> lease_maintenance(std::weak_ptr<AgentRuntimeService> weak);

  AppHandle app_;
  std::shared_ptr<storage::StorageEngine> storage_;
  std::shared_ptr<config::ConfigService> config_;
  RunLimits limits_;
  supervisor::AgentRuntimeSupervisor supervisor_;
  // The run parts come first: the parts below reach them through
  // `RunHooks`, which they may only do once the runs part exists.
  RunMap run_map_;
  AgentDialogs dialogs_;
  Runs runs_;
  EventPump events_;
  ProviderConfig provider_config_;
  Preparation preparation_;
  Packages packages_;
  Binding binding_;
  IdleStop idle_stop_;
  Sessions sessions_;
  Models models_;
};

}  // namespace orvane::agent_runtime::service

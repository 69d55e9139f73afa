// The agent runtime service: the one object that pairs chat sessions with
// agent processes. It owns the supervisor, the bindings, the tracked runs,
// the control servers of bound sessions and package runs, and the start-up
// readiness record. Invariants:
// - Every map sits behind its own async lock, held only while it is read or
//   copied, never across a call into another service.
// - The lease task, started by `create`, holds only a weak handle: the
//   service is never kept alive by it, and the task ends at the first tick
//   after the service is gone.
// - Finished runs stay in the run map with their final status; only
//   "queued" and "running" runs count as active.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent_runtime/control_server.hpp"
#include "agent_runtime/migration/session_migration.hpp"
#include "agent_runtime/packages/package_bridge.hpp"
#include "agent_runtime/product/records.hpp"
#include "agent_runtime/product/requests.hpp"
#include "agent_runtime/supervisor.hpp"
#include "llm/provider/model_routes.hpp"
#include "platform_node_runtime/prepared_runtime.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

namespace orvane::mcp::market {
struct McpMarketPlugin;
}
namespace orvane::config {
class ConfigService;
}
namespace orvane::llm::provider {
class LlmProviderService;
struct ProviderAccountSummary;
}
namespace orvane::platform {
class Shell;
}
namespace orvane::storage {
class StorageEngine;
}
namespace orvane::storage::sqlite {
class Statement;
}
namespace orvane::tools::registry {
class ToolRegistry;
}

namespace orvane::agent_runtime::service {

inline constexpr auto kShutdownGrace = std::chrono::seconds(5);
inline constexpr auto kLeasePeriod = std::chrono::seconds(5);
inline constexpr std::size_t kProductEventCapacity = 512;
inline constexpr std::size_t kExtensionUiEventCapacity = 128;
inline constexpr std::string_view kLivenessEvent = "agent:liveness";
inline constexpr std::string_view kReadinessEvent = "agent:runtime-readiness";
inline constexpr std::string_view kRuntimeFaultCode = "OVX-RUNTIME-3001";
inline constexpr auto kDoctorTimeout = std::chrono::seconds(20);
inline constexpr auto kOfficialRpcTimeout = std::chrono::seconds(20);

struct RuntimeReadiness {
  std::string phase;  // "preparing", "ready" or "error"
  std::optional<std::string> code;
  std::string updated_at;
};

struct ActiveToolLiveness {
  std::string tool_name;
  std::string started_at;
};

struct RunLiveness {
  std::string last_event_at;
  std::map<std::string, ActiveToolLiveness> active_tools;
  bool waiting_for_model = true;

  static RunLiveness create(std::string started_at);
  void observe(std::string_view event_type, const nlohmann::json& payload, const std::string& emitted_at);
};

struct TrackedRun {
  product::AgentRunSummary summary;
  supervisor::PiProcessKey process_key;
  std::string agent_session_id;
  std::string user_message_id;
  std::string assistant_message_id;
  std::string final_text;
  RunLiveness liveness;
  std::optional<std::string> stop_reason;
  std::optional<std::string> error_category;
  std::optional<std::string> plan_state;
  std::chrono::steady_clock::time_point started;
  // Set under the write lock by the finalization that settles the run, so an
  // overlapping one writes and emits nothing.
  bool finalizing = false;
  std::optional<std::chrono::steady_clock::time_point> settled;
  std::uint64_t last_event_sequence = 0;
  std::uint64_t thinking_delta_count = 0;
};

// Running, queued or cancelling: the run still takes events.
bool is_tracked_active(const TrackedRun& run);

inline constexpr std::string_view kServiceLogTarget = "orvane::agent_runtime::service";

struct RuntimeBinding {
  product::SessionBinding binding;
  supervisor::PiProcessKey process_key;
  std::string agent_session_id;
  std::vector<std::string> preferred_plugin_ids;
  chat::ChatPermissionMode permission_mode = chat::ChatPermissionMode::FullAccess;
  std::string response_locale;
  // The last bind, run or command on it; the idle stop goes by it.
  std::chrono::steady_clock::time_point last_used = std::chrono::steady_clock::now();
};

struct PendingProjectTrust {
  std::string chat_session_id;
  runtime::Oneshot<control_server::ProjectTrustUiResponse>::Sender answer;
};

// The waiting project-trust prompts, shared by the service and every
// session's project-trust backend.
struct ProjectTrustRequests {
  runtime::AsyncRwLock lock;
  std::map<std::string, PendingProjectTrust> pending;
};

// An agent dialog waiting for the page: the asking process (its key names
// the chat session) and, for a tool confirmation, what the answer approves.
struct PendingExtensionUi {
  supervisor::PiProcessKey process_key;
  std::optional<std::array<std::string, 3>> tool_call;  // callId, capabilityId, schemaHash
  std::optional<std::string> context_id;                 // the host-approval block being confirmed
};

// The waits of the run lifecycle; tests shorten them.
struct RunLimits {
  std::chrono::steady_clock::duration rpc = std::chrono::seconds(20);
  std::chrono::steady_clock::duration abort_grace = std::chrono::seconds(5);
  std::chrono::steady_clock::duration trust_decision = std::chrono::seconds(600);
  // How long a settled run stays in the run map.
  std::chrono::steady_clock::duration settled_retention = std::chrono::minutes(10);
  // How long the managed model's release check waits for its run to settle.
  std::chrono::steady_clock::duration canary_settle = std::chrono::seconds(75);
  // A bound agent with no run for this long is stopped, and so is every idle
  // one beyond the `idle_keep` most recently used (ORVANE_AGENT_IDLE_STOP_SECONDS
  // and ORVANE_AGENT_IDLE_KEEP set them for the application).
  std::chrono::steady_clock::duration idle_stop = std::chrono::minutes(10);
  std::size_t idle_keep = 3;
};

// How long a stopped idle agent may take to exit before it is killed.
inline constexpr auto kIdleStopGrace = std::chrono::seconds(5);

inline constexpr std::string_view kCanaryModel = "deepseek-v4-flash";

// One probe of the managed model's release check.
struct ManagedModelCanaryReport {
  bool non_empty_answer = false;
  bool usage_present = false;
  bool reasoning_event_present = false;
  std::uint64_t duration_ms = 0;
};

// Both probes: thinking off, then thinking "high".
struct ManagedModelCanarySummary {
  std::string model;
  ManagedModelCanaryReport thinking_off;
  ManagedModelCanaryReport thinking_on;
};

nlohmann::ordered_json to_json(const ManagedModelCanaryReport& report);
nlohmann::ordered_json to_json(const ManagedModelCanarySummary& summary);

// One statement of a transaction: SQL text and its JSON parameters.
using Statement = std::pair<std::string, std::vector<nlohmann::json>>;

// The statements of one lease pass: two refreshes per (execution id, agent
// session id) pair, then the stale-run and stale-session statements.
std::vector<Statement> active_run_lease_statements(
    const std::vector<std::pair<std::string, std::string>>& active);
// Turns claimed chat sessions that already hold content into active ones.
Statement claimed_session_reconciliation_statement();
// The "agent.liveness.v1" payload of one tracked run at the pass time `now`.
nlohmann::ordered_json run_liveness_payload(const std::string& execution_id, const TrackedRun& run,
                                            const std::string& now);

// At most 128 bytes and not blank; surrounding spaces are kept.
Result<void> validate_session_id(std::string_view id);
// "zh-CN" or "en-US", exactly.
Result<std::string> normalize_response_locale(std::string_view locale);

inline constexpr std::string_view kRuntimePackage = "@mariozechner/pi-coding-agent";
inline constexpr auto kSettleCheckTimeout = std::chrono::seconds(20);
inline constexpr std::uint64_t kLaunchTimeoutMs = 20'000;
inline constexpr std::size_t kControlFrameLimit = 2 * 1024 * 1024;
inline constexpr std::size_t kEntryPreviewCodePoints = 240;

// The chat session route of one row, from four columns starting at `first`:
// access mode, provider id, account id, model id.
Result<llm::provider::ModelRoute> route_from_row(const storage::sqlite::Statement& row, int first);

// The entry's field when it is non-empty text, else "Pi session entry is missing <field>".
Result<std::string> required_entry_string(const nlohmann::json& entry, std::string_view field);
Result<product::AgentSessionEntry> map_session_entry(const nlohmann::json& entry);
Result<product::AgentSessionTreeNode> map_session_tree_node(const nlohmann::json& node,
                                                            const std::optional<std::string>& current_leaf);

// The command object of an official RPC: the members of `params` when it is
// an object, then `type` and a fresh `id` ("<command>-<uuid>").
nlohmann::json official_command(std::string_view command, const nlohmann::json& params);
// The member `name` of the answer's "data" object; null when either is missing.
nlohmann::json data_field(const nlohmann::json& answer, std::string_view name);
// Succeeds only when the answer's `success` is true.
Result<void> ensure_rpc_success(const nlohmann::json& answer);
// The level sent to the agent: the accepted names unchanged, "disabled" as "off".
Result<std::string> normalize_thinking_level(std::string_view level);

inline constexpr std::size_t kSkillFileLimit = 512;
inline constexpr std::uint64_t kSkillSizeLimit = 20 * 1024 * 1024;

// The unavailable tool that tells the agent about an installed MCP server in
// status draft, needs_config or failed; none for any other status or an empty id.
std::optional<control_server::HostToolDescriptor> mcp_plugin_state_descriptor(
    const mcp::market::McpMarketPlugin& plugin, const std::set<std::string>& preferred_tool_sources);

// The content fingerprint of one skill folder (64 hex digits), refusing a
// folder without "SKILL.md", with a symbolic link, or over the limits.
// Synchronous: it reads the file system.
Result<std::string> hash_skill_directory(const std::filesystem::path& folder);

struct ResourceSnapshot {
  std::string snapshot_id;  // "snapshot:" + the first 12 hex digits
  std::string sha256;
};

// What an agent process loads and prefers, and the fingerprint of it all.
struct PluginSelection {
  ResourceSnapshot snapshot;
  std::vector<std::filesystem::path> extension_paths;
  std::vector<std::filesystem::path> skill_paths;
  std::vector<std::filesystem::path> prompt_paths;
  std::vector<std::filesystem::path> theme_paths;
  std::set<std::string> preferred_tool_sources;
};

// The sources with "mcp_install", the agent's own MCP install tools.
std::set<std::string> with_default_preferred_tool_sources(std::set<std::string> sources);

// Runs "host.mjs --doctor" on `node` with the agents' short environment and
// no output pipes; killed when still running at `limit`.
runtime::Task<Result<void>> run_doctor(std::filesystem::path node, std::filesystem::path host_script,
                                       std::chrono::steady_clock::duration limit);

// Cohere's OpenAI-compatibility endpoint; an account's own base URL is ignored.
inline constexpr std::string_view kCohereCompatibilityBaseUrl = "https://api.cohere.ai/compatibility/v1";

// What a launch hands the agent about providers, serialised by the supervisor
// into ORVANE_PROVIDER_ACCOUNT_MAP, ORVANE_PROVIDER_CONFIGS and
// ORVANE_MANAGED_PROVIDER_CONFIG.
struct ProviderDocuments {
  std::map<std::string, std::string> account_map;
  std::map<std::string, nlohmann::json> provider_configs;
  std::optional<nlohmann::json> managed_config;
};

// The model entry of an own-key OpenAI-compatible provider.
nlohmann::json generic_openai_compatible_model(std::string_view model_id);
// The provider entry of an own-key account, or none for providers that do not
// speak the OpenAI chat-completions protocol.
Result<std::optional<nlohmann::json>> own_key_provider_entry(const llm::provider::ProviderAccountSummary& account,
                                                             std::string_view model_id);

// A package id: scope + ":" + source, split at the first ":".
struct ParsedPackageId {
  packages::PackageScope scope = packages::PackageScope::User;
  std::string source;
};
Result<ParsedPackageId> parse_package_id(std::string_view id);
Result<void> require_project_session(bool project_scope, const std::optional<std::string>& session_id);
// A package record as the bridge reports it, for the page.
Result<product::AgentPackageRecord> package_record(const nlohmann::json& value);
// The record of the result's "package", or every record of its "packages".
Result<product::AgentPackageRecord> package_record_field(const nlohmann::json& result);
Result<std::vector<product::AgentPackageRecord>> package_records(const nlohmann::json& result);
OrvaneError map_package_error(const packages::PackageBridgeError& error);

// The shell and task runtime the service emits through and spawns on.
struct AppHandle {
  runtime::Runtime& runtime;
  platform::Shell& shell;
};

class AgentRuntimeService {
  struct Private {};

 public:
  AgentRuntimeService(Private, AppHandle app, std::shared_ptr<storage::StorageEngine> storage,
                      std::shared_ptr<llm::provider::LlmProviderService> providers,
                      std::shared_ptr<config::ConfigService> config,
                      std::shared_ptr<tools::registry::ToolRegistry> tools);

  // Builds the service and starts its lease task; cannot fail.
  static std::shared_ptr<AgentRuntimeService> create(AppHandle app, std::shared_ptr<storage::StorageEngine> storage,
                                                     std::shared_ptr<llm::provider::LlmProviderService> providers,
                                                     std::shared_ptr<config::ConfigService> config,
                                                     std::shared_ptr<tools::registry::ToolRegistry> tools);

  const supervisor::AgentRuntimeSupervisor& supervisor() const { return supervisor_; }

  // Keeps `server` under `key`; one already there is dropped, which stops it.
  runtime::Task<void> keep_control_server(std::string key, control_server::ControlServer server);
  runtime::Task<std::size_t> control_server_count();

  // Runs the statements in order as one transaction: all or nothing.
  runtime::Task<Result<void>> exec_transaction(std::vector<Statement> statements);

  // One lease pass: refresh the active runs, fail the stale rows, emit the
  // liveness of every active run whatever the transaction gave.
  runtime::Task<Result<void>> maintain_active_run_leases();

  // The application data directory + "agent-runtime" (not created).
  Result<std::filesystem::path> agent_data_dir() const;
  // The resource folder holding "host.mjs" and "runtime-manifest.json".
  Result<std::filesystem::path> runtime_resource_root() const;

  // The managed Node runtime, prepared on first use and kept.
  runtime::Task<Result<platform_node_runtime::PreparedPlatformNodeRuntime>> prepared_node();

  // Readiness "preparing", then the Node runtime, the doctor, the legacy
  // session migration and the once-per-process reconciliation; readiness
  // "ready" with the runtime state, or "error" with the failing step's error.
  runtime::Task<Result<product::ProductAgentRuntimeState>> prepare();

  // Sends one official RPC command to the process of `key` and returns its
  // answer whole; the caller checks success.
  runtime::Task<Result<nlohmann::json>> request_official(supervisor::PiProcessKey key, std::string command,
                                                         nlohmann::json params, std::optional<std::string> run_id);

  // The selection for a binding with these preferred plugin ids
  // ("bundle:", "mcp:" or "skill:" + id); file hashing runs on the blocking pool.
  runtime::Task<Result<PluginSelection>> resolve_plugin_selection(std::vector<std::string> preferred_plugin_ids);

  // The managed cloud proxy's provider entry for one chat session.
  nlohmann::json managed_provider_config(std::string_view chat_session_id,
                                         const llm::provider::ModelRoute& route) const;
  // The documents of a launch for this route; `account` is the route's own-key
  // account when one was found.
  Result<ProviderDocuments> provider_documents(std::string_view chat_session_id, const llm::provider::ModelRoute& route,
                                               const llm::provider::ProviderAccountSummary* account) const;

  // The project root of the chat session when it is an existing absolute
  // folder, else the shared "workspaces/legacy" folder, created when missing.
  runtime::Task<Result<std::filesystem::path>> session_working_directory(std::string session_id);

  // One run of the package bridge, for a session's folder or the shared
  // "package-workspace"; gives the bridge's result object.
  runtime::Task<Result<nlohmann::json>> execute_package_operation(packages::PackageRequest request,
                                                                  std::optional<std::string> session_id);
  runtime::Task<Result<product::AgentPackageRecord>> install_package(product::AgentPackageInstallRequest request);
  runtime::Task<Result<product::AgentPackageRecord>> update_package(product::AgentPackageMutationRequest request);
  runtime::Task<Result<void>> remove_package(product::AgentPackageMutationRequest request);
  runtime::Task<Result<product::AgentPackageRecord>> set_package_enabled(product::AgentPackageStateRequest request);
  runtime::Task<Result<std::vector<product::AgentPackageRecord>>> list_packages(std::optional<std::string> session_id);
  // "agent:package-event"; the id is the record's, else `package_id`, else "".
  void emit_package_event(std::string_view operation, const product::AgentPackageRecord* record,
                          std::optional<std::string> package_id);

  // Registers a run under its execution id (replacing one of the same id).
  runtime::Task<void> track_run(std::string execution_id, TrackedRun run);
  runtime::Task<std::optional<TrackedRun>> tracked_run(std::string execution_id);
  // Before the first run; tests shorten the waits.
  void set_run_limits(RunLimits limits) { limits_ = limits; }

  // Starts a run on the chat session's bound agent; answers once the agent
  // has accepted the prompt. A start that fails after registering the run
  // settles it as failed first.
  runtime::Task<Result<product::AgentRunSummary>> run(product::AgentRunRequest request);
  runtime::Task<Result<void>> persist_run_start(const product::AgentRunRequest& request, const RuntimeBinding& binding,
                                                const std::string& execution_id);
  // Settles an active run once: final rows in one transaction, the final
  // summary kept in the run map, then the settled event. A run that is not
  // active, or is being settled already, is left alone (success).
  runtime::Task<Result<void>> finalize_run(std::string execution_id, std::string requested_status,
                                           std::optional<std::string> stop_reason);
  runtime::Task<Result<product::AgentRunSummary>> cancel(std::string execution_id);
  runtime::Task<Result<void>> steer(product::AgentQueueMessageRequest request);
  runtime::Task<Result<void>> follow_up(product::AgentQueueMessageRequest request);
  runtime::Task<Result<void>> queue_message(product::AgentQueueMessageRequest request, std::string command);
  runtime::Task<Result<void>> compact(product::AgentCompactionRequest request);
  runtime::Task<Result<void>> abort_retry(std::string execution_id);
  // Switches the agent's automatic retry; the session state after the switch.
  runtime::Task<Result<product::AgentSessionState>> set_auto_retry(product::AgentAutoRetryRequest request);
  // A copy of the session's binding, or "agent session is not bound".
  runtime::Task<Result<RuntimeBinding>> require_binding(std::string session_id);

  // Starts the event pump of a running process: every envelope it publishes
  // from now on is projected, lifecycle events without loss.
  static runtime::Task<Result<void>> launch_event_pump(std::shared_ptr<AgentRuntimeService> self,
                                                       supervisor::PiProcessKey key);
  runtime::Task<Result<void>> handle_host_event(const supervisor::PiProcessKey& key, event::AgentEventEnvelope envelope);
  runtime::Task<void> fail_active_runs_for_key(supervisor::PiProcessKey key);
  runtime::Task<std::optional<nlohmann::ordered_json>> product_event(std::string run_id, std::string event_type,
                                                             const nlohmann::json& payload);
  void emit_product_event(nlohmann::ordered_json payload);
  void emit_extension_ui_request(nlohmann::json request);

  // Answers a pending project-trust prompt or agent dialog. With a session,
  // a request of another session counts as not pending.
  runtime::Task<Result<void>> respond_extension_ui(product::ExtensionUiResponse response,
                                                   std::optional<std::string> session_id = std::nullopt);
  // Records the user's approval of one tool call with the tool backend of
  // the asking process's control server.
  runtime::Task<void> grant_tool_call(const supervisor::PiProcessKey& key, const std::array<std::string, 3>& call,
                                      const std::optional<std::string>& context_id);
  // The project-trust backend of one bound chat session's control server.
  std::shared_ptr<control_server::ProjectTrustControlBackend> project_trust_control(std::string chat_session_id);
  // Answers every waiting project-trust prompt of the session with cancelled; the count.
  runtime::Task<std::size_t> cancel_pending_project_trust_requests(std::string chat_session_id);

  runtime::Task<product::ProductAgentRuntimeState> state();
  runtime::Task<std::optional<product::AgentRunSummary>> active_run_for_session(std::string session_id);
  runtime::Task<void> set_readiness(std::string phase, std::optional<std::string> code);

  runtime::Broadcast<nlohmann::json>::Receiver subscribe_product_events() const { return product_events_.subscribe(); }
  runtime::Broadcast<nlohmann::json>::Receiver subscribe_extension_ui_requests() const {
    return extension_ui_events_.subscribe();
  }
  std::uint64_t package_generation() const { return package_generation_.load(); }
  // Called after each successful package change; later snapshots differ.
  void note_package_change() { package_generation_.fetch_add(1); }

  // The release check of the managed model: with `access_token` as the
  // transient device token, a thinking-off probe and then a thinking-on
  // probe, each on its own new chat session bound on the managed route.
  static runtime::Task<Result<ManagedModelCanarySummary>> run_release_managed_model_canary(
      std::shared_ptr<AgentRuntimeService> service, std::string access_token);
  static runtime::Task<Result<ManagedModelCanaryReport>> run_release_managed_model_canary_check(
      std::shared_ptr<AgentRuntimeService> service, std::string model_id, std::string thinking_level,
      bool reasoning_required);

  // Stops every agent process (running ones get an abort first), then drops
  // the control servers. A failed stop returns its error and keeps them.
  runtime::Task<Result<void>> shutdown();
  // The same, run on the service's runtime while the calling thread waits.
  Result<void> shutdown_blocking();

  // Binding. `bind_session` reuses the session's binding when nothing of it
  // changed and its process is ready, else replaces it with a new process and
  // control server; the whole change runs under the session's lock.
  static runtime::Task<Result<product::SessionBinding>> bind_session(std::shared_ptr<AgentRuntimeService> service,
                                                                     product::SessionBindRequest request);
  // Rebinds on `route`, keeping the preferred plugins, mode and locale.
  static runtime::Task<Result<product::SessionBinding>> set_route(std::shared_ptr<AgentRuntimeService> service,
                                                                  std::string session_id,
                                                                  llm::provider::ModelRoute route);
  // The in-memory binding, else the one built from the stored row, else none.
  runtime::Task<Result<std::optional<product::SessionBinding>>> binding(std::string session_id);
  runtime::Task<Result<void>> unbind_session(std::string session_id);
  // Stops, as at exit, the agents of sessions without an active run that are
  // idle past the limit or beyond the kept count (least recently used
  // first); the session's next bind starts its agent again on the same
  // session file. Runs with every lease pass; one pass at a time, so a caller
  // returns only once no agent it would stop is still stopping.
  runtime::Task<void> stop_idle_agents();
  runtime::Task<Result<void>> persist_binding(std::string row_id, std::string session_id, std::string runtime_session_id,
                                              std::string runtime_session_path, supervisor::PiProcessKey key);

  // Session reads, each asking the bound agent afresh.
  runtime::Task<Result<product::AgentSessionState>> session_state(std::string session_id);
  runtime::Task<Result<std::optional<std::string>>> current_leaf(supervisor::PiProcessKey key);
  runtime::Task<Result<std::vector<product::AgentSessionEntry>>> session_entries(std::string session_id);
  runtime::Task<Result<std::vector<product::AgentSessionTreeNode>>> session_tree(std::string session_id);

  // Session commands: the agent moves to another session file, the binding follows.
  runtime::Task<Result<product::SessionBinding>> refresh_binding_identity(std::string session_id);
  static runtime::Task<Result<product::SessionBinding>> new_session(std::shared_ptr<AgentRuntimeService> service,
                                                                    product::SessionBindRequest request);
  runtime::Task<Result<product::SessionBinding>> fork_session(std::string session_id, std::string entry_id);
  runtime::Task<Result<product::SessionBinding>> clone_session(std::string session_id,
                                                               std::optional<std::string> entry_id);
  runtime::Task<Result<product::AgentSessionState>> switch_session(std::string session_id,
                                                                   std::string target_session_id);
  runtime::Task<Result<product::AgentSessionState>> set_session_name(std::string session_id, std::string name);

  // Providers and models.
  runtime::Task<Result<std::vector<product::AgentProviderSummary>>> provider_summaries();
  runtime::Task<Result<std::vector<std::string>>> available_models(std::string provider_id,
                                                                   std::optional<std::string> account_id);
  static runtime::Task<Result<void>> set_model(std::shared_ptr<AgentRuntimeService> service, std::string session_id,
                                               std::string provider_id, std::string model_id);
  // `set_model`, then the session's state after it.
  static runtime::Task<Result<product::AgentSessionState>> set_model_reporting_state(
      std::shared_ptr<AgentRuntimeService> service, product::AgentModelRequest request);
  runtime::Task<Result<product::AgentSessionState>> set_thinking_level(std::string session_id, std::string level);

 private:
  static runtime::Task<void> lease_maintenance(std::weak_ptr<AgentRuntimeService> weak);
  runtime::Task<Result<product::ProductAgentRuntimeState>> prepare_once();
  runtime::Task<Result<void>> prepare_inner();
  // The doctor, unless it passed for this very Node executable and host.
  runtime::Task<Result<void>> run_doctor_once(std::filesystem::path node, std::filesystem::path root);
  runtime::Task<Result<void>> migrate_legacy_sessions(const platform_node_runtime::PreparedPlatformNodeRuntime& node);
  // False when the answered file already belongs to another chat session.
  runtime::Task<Result<bool>> persist_migrated_session(const migration::SessionMigrationItem& item);
  runtime::Task<Result<void>> reconcile_interrupted_runs();
  void emit_readiness(std::string_view phase, bool failed);
  runtime::Task<std::shared_ptr<runtime::AsyncMutex>> session_lock(const std::string& session_id);
  runtime::Task<std::optional<RuntimeBinding>> find_binding(const std::string& session_id);
  // Marks the session's binding as used now.
  runtime::Task<void> touch_binding(const std::string& session_id);
  runtime::Task<std::set<std::string>> sessions_with_active_runs();
  // Under the session's lock: the binding goes, unless it was used or given a
  // run since the sweep saw it last used at `used`.
  runtime::Task<void> stop_if_idle(std::string session_id, std::chrono::steady_clock::time_point used);
  runtime::Task<void> drop_control_server(const std::string& session_id);
  // Steps 5 to 22 of a bind, under the session lock.
  runtime::Task<Result<product::SessionBinding>> bind_locked(std::shared_ptr<AgentRuntimeService> self,
                                                             product::SessionBindRequest request,
                                                             llm::provider::ModelRoute route, std::string locale);
  // The reuse test failed: settle check (only for a ready process), then
  // the old process, control server and binding go.
  runtime::Task<Result<void>> replace_binding(const RuntimeBinding& current);
  // A bind that failed after its control server was registered.
  runtime::Task<void> discard_new_process(const supervisor::PiProcessKey& key, const std::string& session_id);
  runtime::Task<Result<control_server::ControlServer>> start_session_control_server(
      const control_server::ControlServerConfig& config, const std::string& session_id,
      const PluginSelection& selection, chat::ChatPermissionMode mode,
      std::shared_ptr<control_server::CredentialControlBackend> credentials);
  // Sends an official command to the bound session's agent and checks it succeeded.
  runtime::Task<Result<nlohmann::json>> official_for(const supervisor::PiProcessKey& key, std::string command,
                                                     nlohmann::json params);
  static runtime::Task<void> event_pump(std::shared_ptr<AgentRuntimeService> self, supervisor::PiProcessKey key,
                                        std::weak_ptr<supervisor::SupervisedProcess> process,
                                        std::shared_ptr<supervisor::EventFeed> feed);
  // After a process's stream ended: it leaves the supervisor, and its
  // session's binding and control server go, unless the session was rebound.
  runtime::Task<void> forget_ended_process(supervisor::PiProcessKey key,
                                           std::weak_ptr<supervisor::SupervisedProcess> ended);
  runtime::Task<Result<void>> check_client_message_ids(const product::AgentRunRequest& request);
  runtime::Task<Result<TrackedRun>> known_run(const std::string& execution_id);
  // Appends the writes of a session entry of a tracked run.
  runtime::Task<void> entry_statements(const std::string& run_id, const nlohmann::json& payload,
                                       std::vector<Statement>& statements);

  AppHandle app_;
  std::shared_ptr<storage::StorageEngine> storage_;
  std::shared_ptr<llm::provider::LlmProviderService> providers_;
  std::shared_ptr<config::ConfigService> config_;
  std::shared_ptr<tools::registry::ToolRegistry> tools_;
  supervisor::AgentRuntimeSupervisor supervisor_;
  runtime::AsyncMutex node_runtime_lock_;
  std::optional<platform_node_runtime::PreparedPlatformNodeRuntime> node_runtime_;
  // Preparations run one at a time; a call answered by one that began after
  // it was asked takes that answer instead of starting another doctor.
  runtime::AsyncMutex prepare_lock_;
  std::atomic<std::uint64_t> prepare_requests_{0};
  std::uint64_t prepare_requests_answered_ = 0;  // under prepare_lock_
  std::optional<Result<product::ProductAgentRuntimeState>> last_prepare_;  // under prepare_lock_
  runtime::AsyncMutex idle_sweep_lock_;
  runtime::AsyncRwLock bindings_lock_;
  std::map<std::string, RuntimeBinding> bindings_;
  runtime::AsyncRwLock runs_lock_;
  std::map<std::string, TrackedRun> runs_;
  runtime::AsyncMutex control_servers_lock_;
  std::map<std::string, control_server::ControlServer> control_servers_;
  runtime::AsyncRwLock extension_ui_routes_lock_;
  std::map<std::string, PendingExtensionUi> extension_ui_routes_;
  std::shared_ptr<ProjectTrustRequests> project_trust_requests_ = std::make_shared<ProjectTrustRequests>();
  runtime::AsyncRwLock auto_retry_lock_;
  std::map<std::string, bool> auto_retry_;
  runtime::AsyncRwLock readiness_lock_;
  RuntimeReadiness readiness_;
  runtime::AsyncMutex session_locks_lock_;
  std::map<std::string, std::shared_ptr<runtime::AsyncMutex>> session_locks_;
  runtime::AsyncMutex runs_reconciled_lock_;
  bool runs_reconciled_ = false;
  std::atomic<std::uint64_t> package_generation_{0};
  RunLimits limits_;
  runtime::Broadcast<nlohmann::json> product_events_{kProductEventCapacity};
  runtime::Broadcast<nlohmann::json> extension_ui_events_{kExtensionUiEventCapacity};
};

}  // namespace orvane::agent_runtime::service

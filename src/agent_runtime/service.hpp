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

#include <atomic>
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
};

struct RuntimeBinding {
  product::SessionBinding binding;
  supervisor::PiProcessKey process_key;
  std::string agent_session_id;
  std::vector<std::string> preferred_plugin_ids;
  chat::ChatPermissionMode permission_mode = chat::ChatPermissionMode::FullAccess;
  std::string response_locale;
};

struct PendingProjectTrust {
  std::string chat_session_id;
  runtime::Oneshot<bool>::Sender answer;
};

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

// The command object of an official RPC: the members of `params` when it is
// an object, then `type` and a fresh `id` ("<command>-<uuid>").
nlohmann::json official_command(std::string_view command, const nlohmann::json& params);
// Succeeds only when the answer's `success` is true.
Result<void> ensure_rpc_success(const nlohmann::json& answer);
// The level sent to the agent: the accepted names unchanged, "disabled" as "off".
Result<std::string> normalize_thinking_level(std::string_view level);

inline constexpr std::size_t kSkillFileLimit = 512;
inline constexpr std::uint64_t kSkillSizeLimit = 20 * 1024 * 1024;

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

  // Stops every agent process (running ones get an abort first), then drops
  // the control servers. A failed stop returns its error and keeps them.
  runtime::Task<Result<void>> shutdown();

 private:
  static runtime::Task<void> lease_maintenance(std::weak_ptr<AgentRuntimeService> weak);
  runtime::Task<Result<void>> prepare_inner();
  runtime::Task<Result<void>> migrate_legacy_sessions(const platform_node_runtime::PreparedPlatformNodeRuntime& node);
  // False when the answered file already belongs to another chat session.
  runtime::Task<Result<bool>> persist_migrated_session(const migration::SessionMigrationItem& item);
  runtime::Task<Result<void>> reconcile_interrupted_runs();
  void emit_readiness(std::string_view phase, bool failed);

  AppHandle app_;
  std::shared_ptr<storage::StorageEngine> storage_;
  std::shared_ptr<llm::provider::LlmProviderService> providers_;
  std::shared_ptr<config::ConfigService> config_;
  std::shared_ptr<tools::registry::ToolRegistry> tools_;
  supervisor::AgentRuntimeSupervisor supervisor_;
  runtime::AsyncMutex node_runtime_lock_;
  std::optional<platform_node_runtime::PreparedPlatformNodeRuntime> node_runtime_;
  runtime::AsyncRwLock bindings_lock_;
  std::map<std::string, RuntimeBinding> bindings_;
  runtime::AsyncRwLock runs_lock_;
  std::map<std::string, TrackedRun> runs_;
  runtime::AsyncMutex control_servers_lock_;
  std::map<std::string, control_server::ControlServer> control_servers_;
  runtime::AsyncRwLock extension_ui_routes_lock_;
  std::map<std::string, supervisor::PiProcessKey> extension_ui_routes_;
  struct ProjectTrustRequests {
    runtime::AsyncRwLock lock;
    std::map<std::string, PendingProjectTrust> pending;
  };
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
  runtime::Broadcast<nlohmann::json> product_events_{kProductEventCapacity};
  runtime::Broadcast<nlohmann::json> extension_ui_events_{kExtensionUiEventCapacity};
};

}  // namespace orvane::agent_runtime::service

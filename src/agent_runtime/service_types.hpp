// What the agent runtime service and its parts share: the records of a
// binding and a run, the waits of the run lifecycle, the readiness record,
// the constants of the launch and the pure rules the parts call (lease
// statements, session-entry mapping, RPC checks, package records, provider
// documents). Nothing here holds state.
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
#include "config/fwd.hpp"
#include "llm/fwd.hpp"
#include "llm/provider/model_routes.hpp"
#include "mcp/fwd.hpp"
#include "platform/fwd.hpp"
#include "platform_node_runtime/prepared_runtime.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "storage/fwd.hpp"
#include "tools/fwd.hpp"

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

// What one lease pass refreshes: (execution id, agent session id) of each
// active run, and the liveness payload of each.
struct RunLeases {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<nlohmann::ordered_json> payloads;
};

// A copy of the run a cancellation found; `claimed` when this cancellation
// moved it to "cancelling".
struct CancelClaim {
  TrackedRun run;
  bool claimed = false;
};

// The member `name` of a JSON object when it is text.
template <typename Json>
const std::string* string_at(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? &it->template get_ref<const std::string&>() : nullptr;
}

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

// The waiting project-trust prompts, shared by the agent dialogs and every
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
// no output pipes; killed when still running at `limit`. Given the agents'
// data folder, the doctor leaves the package's compiled code there.
runtime::Task<Result<void>> run_doctor(std::filesystem::path node, std::filesystem::path host_script,
                                       std::chrono::steady_clock::duration limit,
                                       std::optional<std::filesystem::path> agent_data_dir);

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

// The application's services the binding and package parts call.
struct ServiceHandles {
  AppHandle app;
  std::shared_ptr<storage::StorageEngine> storage;
  std::shared_ptr<llm::provider::LlmProviderService> providers;
  std::shared_ptr<config::ConfigService> config;
  std::shared_ptr<tools::registry::ToolRegistry> tools;
};

// Runs the statements in order as one transaction: all or nothing.
runtime::Task<Result<void>> exec_transaction(storage::StorageEngine& storage, std::vector<Statement> statements);

// What the parts below the runs part ask of it; the runs part implements it.
class RunHooks {
 public:
  virtual runtime::Task<std::uint32_t> active_run_count() = 0;
  virtual runtime::Task<std::set<std::string>> sessions_with_active_runs() = 0;
  // Refreshes the active runs, fails the stale rows, emits the liveness of
  // every active run whatever the transaction gave.
  virtual runtime::Task<Result<void>> maintain_active_run_leases() = 0;
  // Starts the event pump of a running process; `owner` keeps the service
  // alive while it pumps.
  virtual runtime::Task<Result<void>> pump_events(std::shared_ptr<void> owner, supervisor::PiProcessKey key) = 0;
  virtual std::shared_ptr<control_server::ProjectTrustControlBackend> project_trust_control(
      std::string chat_session_id) = 0;

 protected:
  ~RunHooks() = default;
};

}  // namespace orvane::agent_runtime::service

// The JSON vocabulary in which the back end tells the page about agent
// sessions, runs, packages, providers and the engine. Every writer emits every
// key in the listed order, an absent value as null (the fault's
// retryAfterSeconds, written by the fault record itself, is the one key that
// is ever left out). The three sign-in records also have lenient readers for
// what the sign-in helper prints: unknown keys skipped, the array form whole.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_runtime/packages/scope.hpp"
#include "contracts/desktop_fault.hpp"
#include "contracts/error.hpp"
#include "llm/provider/model_routes.hpp"

namespace orvane::agent_runtime::product {

inline constexpr std::string_view kRuntimeVersion = "0.82.1";

struct SessionBinding {
  std::string session_id;
  std::string runtime_session_id;
  std::string snapshot_id;
  std::string snapshot_sha256;
  llm::provider::ModelRoute model_route;
  std::string status;
  std::string bound_at;
  std::optional<std::string> last_used_at;
};

struct AgentUsageSummary {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  std::uint64_t model_call_count = 0;
};

struct AgentRunSummary {
  std::string execution_id;
  std::string session_id;
  std::string runtime_session_id;
  std::string snapshot_id;
  std::string status;
  std::string started_at;
  std::optional<std::string> settled_at;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> stop_reason;
  std::uint64_t message_count = 0;
  std::uint64_t tool_call_count = 0;
  std::uint64_t compaction_count = 0;
  std::uint64_t retry_count = 0;
  std::optional<AgentUsageSummary> usage;
  std::optional<orvane::contracts::desktop_fault::ClientFaultV1> fault;
};

struct AgentSessionState {
  SessionBinding binding;
  std::optional<std::string> current_leaf_entry_id;
  std::optional<std::string> name;
  llm::provider::ModelRoute model_route;
  std::optional<std::string> thinking_level;
  bool auto_retry_enabled = true;
};

struct AgentSessionEntry {
  std::string entry_id;
  std::optional<std::string> parent_entry_id;
  std::string kind;
  std::optional<std::string> role;
  std::optional<std::string> preview;
  std::string created_at;
};

struct AgentSessionTreeNode {
  std::string entry_id;
  std::optional<std::string> parent_entry_id;
  std::string kind;
  std::optional<std::string> label;
  std::optional<std::string> preview;
  std::string created_at;
  bool is_current_leaf = false;
  std::vector<AgentSessionTreeNode> children;
};

struct AgentPackageRecord {
  std::string package_id;
  std::string source;
  packages::PackageScope scope = packages::PackageScope::User;
  bool enabled = false;
  bool filtered = false;
  std::optional<std::string> installed_path;
  std::string compatibility;
};

struct AgentProviderSummary {
  std::string provider_id;
  std::string display_name;
  bool available = false;
  std::vector<std::string> model_ids;
  std::vector<std::string> capabilities;
};

struct ProviderAuthMethod {
  std::string auth_type;
  std::string label;
  bool interactive = false;
};

struct ProviderAuthCatalogItem {
  std::string provider_id;
  std::string display_name;
  std::vector<ProviderAuthMethod> auth_methods;
  std::vector<std::string> model_ids;
};

struct ProviderAuthStatus {
  std::string provider_id;
  std::optional<std::string> account_id;
  bool authenticated = false;
  std::optional<std::string> auth_type;
  std::optional<std::string> source;
};

struct ProductAgentRuntimeState {
  std::string runtime_id;
  std::string engine;
  std::string version;
  std::string phase;
  std::vector<std::string> capabilities;
  std::uint32_t active_run_count = 0;
  std::optional<std::string> last_error_code;
  std::string updated_at;

  // Phase "running" with active runs, else "ready"; updated now.
  static ProductAgentRuntimeState ready(std::uint32_t active_run_count);
};

// An ordered_json keeps the listed key order for answers; converting it into
// a plain json (for an event payload) sorts the keys, as the page expects.
nlohmann::ordered_json to_json(const SessionBinding& record);
nlohmann::ordered_json to_json(const AgentUsageSummary& record);
nlohmann::ordered_json to_json(const AgentRunSummary& record);
nlohmann::ordered_json to_json(const AgentSessionState& record);
nlohmann::ordered_json to_json(const AgentSessionEntry& record);
nlohmann::ordered_json to_json(const AgentSessionTreeNode& record);
nlohmann::ordered_json to_json(const AgentPackageRecord& record);
nlohmann::ordered_json to_json(const AgentProviderSummary& record);
nlohmann::ordered_json to_json(const ProviderAuthMethod& record);
nlohmann::ordered_json to_json(const ProviderAuthCatalogItem& record);
nlohmann::ordered_json to_json(const ProviderAuthStatus& record);
nlohmann::ordered_json to_json(const ProductAgentRuntimeState& record);

Result<ProviderAuthStatus> read_provider_auth_status(const nlohmann::json& value);
Result<std::vector<ProviderAuthCatalogItem>> read_provider_auth_catalog(const nlohmann::json& value);

}  // namespace orvane::agent_runtime::product

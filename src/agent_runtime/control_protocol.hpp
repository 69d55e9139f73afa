// What travels on an agent control socket: the request and response lines,
// the parameter record of each method, the records the methods answer with,
// and the three backend interfaces the methods call. Parameter records are
// closed: a member they do not list, or one given twice, is refused. Only a
// public error code ever crosses the socket; error texts stay in the back end.
#pragma once

#include <nlohmann/json.hpp>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/error.hpp"
#include "runtime/runtime.hpp"
#include "tools/capability/descriptor.hpp"

namespace orvane::agent_runtime::control_server {

using Json = nlohmann::json;

inline constexpr std::uint32_t kProtocolVersion = 1;

// Public error codes.
inline constexpr std::string_view kUnauthorized = "unauthorized";
inline constexpr std::string_view kUnsupportedProtocolVersion = "unsupported_protocol_version";
inline constexpr std::string_view kInvalidRequest = "invalid_request";
inline constexpr std::string_view kForbidden = "forbidden";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kOperationFailed = "operation_failed";

struct ControlRequest {
  std::string id;
  std::uint32_t protocol_version = 0;
  std::string capability_token;
  std::string method;
  Json params;  // null when absent
};

// A line's request; bad JSON, a missing, unknown or repeated member fail.
Result<ControlRequest> parse_control_request(std::string_view line);

struct ControlResponse {
  std::string id;
  bool ok = false;
  Json result;        // when ok
  std::string error;  // public code, when not ok
};

ControlResponse success(std::string id, Json result);
ControlResponse failure(std::string id, std::string_view code);
// Compact JSON: id, ok, then result or error. Invalid UTF-8 in strings is
// replaced, so writing never fails.
std::string to_line(const ControlResponse& response);

// The public code of a method's failure.
std::string_view public_code(const OrvaneError& error);

struct CredentialRoute {
  std::string provider_id;
  std::string account_id;
  auto operator<=>(const CredentialRoute&) const = default;
};

struct RouteParams {
  std::string provider_id;
  std::string account_id;
  // Refuses a provider or account id that is blank.
  Result<CredentialRoute> route() const;
};

struct ListCredentialParams {
  std::vector<CredentialRoute> routes;
};

struct LeaseParams {
  std::string lease_id;
  std::optional<std::string> provider_id;
  std::optional<std::string> account_id;
};

struct CommitCredentialParams {
  std::string provider_id;
  std::string account_id;
  std::string lease_id;
  bool changed = false;
  std::optional<Json> credential;
};

struct ToolSearchParams {
  std::string query;
  std::uint64_t limit = 12;
};

struct ToolRouteParams {
  std::string prompt;
  std::vector<std::string> recent_user_prompts;
};

struct ToolCallParams {
  std::string name;
  std::string call_id;
  std::string capability_id;
  std::string schema_hash;
  bool approval_granted = false;
  Json arguments;  // null when absent
};

struct ToolApprovalDecisionParams {
  std::string name;
  std::string call_id;
  std::string capability_id;
  std::string schema_hash;
  bool approved = false;
  std::optional<std::string> context_id;
};

struct ToolCancelParams {
  std::string call_id;
};

struct ProjectTrustUiPrompt {
  std::string cwd;
  std::string ui_method;
  std::string title;
  std::vector<std::string> options;
  std::optional<std::string> message;
  std::optional<std::string> placeholder;
  std::optional<std::string> notify_type;
};

struct ProjectTrustUiResponse {
  bool cancelled = false;
  std::optional<std::string> value;
  std::optional<bool> confirmed;
};

// Readers of the parameter records (Serialization errors).
Result<RouteParams> read_route_params(const Json& params);
Result<ListCredentialParams> read_list_credential_params(const Json& params);
Result<LeaseParams> read_lease_params(const Json& params);
Result<CommitCredentialParams> read_commit_credential_params(const Json& params);
Result<ToolSearchParams> read_tool_search_params(const Json& params);
Result<ToolRouteParams> read_tool_route_params(const Json& params);
Result<ToolCallParams> read_tool_call_params(const Json& params);
Result<ToolApprovalDecisionParams> read_tool_approval_decision_params(const Json& params);
Result<ToolCancelParams> read_tool_cancel_params(const Json& params);
Result<ProjectTrustUiPrompt> read_project_trust_prompt(const Json& params);

// One host tool as offered to the agent.
struct HostToolDescriptor {
  std::string capability_id;
  std::string capability_version;
  std::string schema_hash;
  std::string name;
  std::string description;
  std::optional<std::string> prompt_snippet;
  std::vector<std::string> prompt_guidelines;
  std::vector<tools::capability::ToolDirectIntentExampleV1> direct_intent_examples;
  Json input_schema;
  std::string source;
  std::string availability;  // "available", "unavailable", "disabled", "needs_auth", "needs_review"
  std::optional<std::string> unavailable_reason;
  std::string action_class;  // "read", "reversible_write", "irreversible"
  bool requires_approval = false;
  bool preferred = false;
  bool uses_managed_browser = false;  // never sent: such calls are serialised process-wide
};

Json to_json(const HostToolDescriptor& descriptor);
Json to_json(const ProjectTrustUiResponse& response);

struct CredentialMetadata {
  std::string provider_id;
  std::string type;
};

class HostToolControlBackend {
 public:
  virtual ~HostToolControlBackend() = default;
  virtual runtime::Task<Result<std::vector<HostToolDescriptor>>> list() = 0;
  virtual runtime::Task<Result<Json>> call(std::string name, std::string call_id, Json arguments,
                                           bool approval_granted) = 0;
  // Records the user's decision on a call; true when recorded.
  virtual runtime::Task<Result<bool>> approval_decision(std::string name, std::string call_id,
                                                        std::string capability_id, std::string schema_hash,
                                                        std::optional<std::string> context_id, bool approved);
  virtual runtime::Task<Result<bool>> cancel(std::string call_id) = 0;
};

class CredentialControlBackend {
 public:
  virtual ~CredentialControlBackend() = default;
  virtual runtime::Task<Result<std::optional<Json>>> read(CredentialRoute route) = 0;
  virtual runtime::Task<Result<std::vector<CredentialMetadata>>> list(std::vector<CredentialRoute> routes) = 0;
  virtual runtime::Task<Result<void>> write(CredentialRoute route, Json credential) = 0;
  // Removes the route's credential ("delete" is a reserved word).
  virtual runtime::Task<Result<void>> remove(CredentialRoute route) = 0;
};

class ProjectTrustControlBackend {
 public:
  virtual ~ProjectTrustControlBackend() = default;
  virtual runtime::Task<Result<ProjectTrustUiResponse>> prompt(ProjectTrustUiPrompt prompt) = 0;
};

}  // namespace orvane::agent_runtime::control_server

// The argument records of the agent IPC commands, each with a strict reader:
// unknown keys refused with the list of accepted ones, required keys and JSON
// types checked, the few defaults filled, and the array form of the values in
// key order. Nothing else is checked here (no trimming, no limits).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

#include "agent_runtime/packages/scope.hpp"
#include "chat/permission_mode.hpp"
#include "contracts/error.hpp"
#include "llm/provider/model_routes.hpp"

namespace orvane::agent_runtime::product {

struct AgentFileReference {
  std::string filename;
  std::string path;
  std::string mime_type;
};

struct AgentRunRequest {
  std::string session_id;
  std::string prompt;
  llm::provider::ModelRoute model_route;
  std::vector<std::string> preferred_plugin_ids;
  // A record built in code without setting this field carries FullAccess, so a caller that wants a
  // narrower mode has to assign it.
  chat::ChatPermissionMode permission_mode = chat::ChatPermissionMode::FullAccess;
  std::string client_user_message_id;
  std::string client_assistant_message_id;
  // An empty optional means that no level was given, which stays distinct from a level given as an
  // empty string.
  std::optional<std::string> thinking_level;
  std::vector<AgentFileReference> file_references;
};

struct SessionBindRequest {
  std::string session_id;
  llm::provider::ModelRoute model_route;
  std::vector<std::string> preferred_plugin_ids;
  chat::ChatPermissionMode permission_mode = chat::ChatPermissionMode::FullAccess;
  std::string response_locale;
};

// ProviderAuthService reads the three optionals in a fixed order: a true cancelled wins, then
// value, then confirmed. With none of them usable, the response is refused as invalid input.
struct ExtensionUiResponse {
  // Has to repeat the id of the emitted request, because the pending prompt is looked up by it.
  std::string id;
  std::optional<std::string> value;
  std::optional<bool> confirmed;
  // An explicit false counts the same as an absent member when the provider sign-in service builds
  // its answer.
  std::optional<bool> cancelled;
};

struct AgentQueueMessageRequest {
  std::string execution_id;
  std::string message;
};

struct AgentCompactionRequest {
  std::string session_id;
  std::optional<std::string> instructions;
};

struct AgentAutoRetryRequest {
  std::string session_id;
  // The strings construct themselves empty, but a bool has no constructor. Without this
  // initializer a default-initialized record would hold an indeterminate value.
  bool enabled = false;
};

struct AgentSessionEntryRequest {
  std::string session_id;
  std::string entry_id;
};

struct AgentSessionCloneRequest {
  std::string session_id;
  std::optional<std::string> entry_id;
};

struct AgentSessionSwitchRequest {
  std::string session_id;
  std::string target_session_id;
};

struct AgentSessionNameRequest {
  std::string session_id;
  std::string name;
};

struct AgentModelRequest {
  std::string session_id;
  std::string provider_id;
  std::string model_id;
};

struct AgentThinkingLevelRequest {
  std::string session_id;
  std::string level;
};

struct AgentPackageInstallRequest {
  std::string source;
  packages::PackageScope scope = packages::PackageScope::User;
  std::optional<std::string> session_id;
  // Starts false, so a record counts as confirmed only after something has set it.
  bool trust_confirmed = false;
};

struct AgentPackageStateRequest {
  std::string package_id;
  bool enabled = false;
  std::optional<std::string> session_id;
};

struct AgentPackageMutationRequest {
  std::string package_id;
  std::optional<std::string> session_id;
};

// Signs an existing account in, or, without an account id, a new sign-in
// account of the provider under the display name.
struct ProviderAuthStartRequest {
  // Without an id, login_new_account is the matching service call. It takes provider id and
  // display name as plain strings, so both optionals below must hold a value before they are
  // dereferenced.
  std::optional<std::string> account_id;
  // The service accepts exactly "api_key" and "oauth" and refuses other text before it launches a
  // helper.
  std::string auth_type;
  std::optional<std::string> provider_id;
  std::optional<std::string> display_name;
};

// The readers take the JSON by reference, so the forward declarations of json_fwd.hpp are enough
// for this header. Code that builds or inspects a value needs the full nlohmann header.
Result<AgentFileReference> read_file_reference(const nlohmann::json& value);
Result<AgentRunRequest> read_run_request(const nlohmann::json& value);
Result<SessionBindRequest> read_bind_request(const nlohmann::json& value);
Result<ExtensionUiResponse> read_extension_ui_response(const nlohmann::json& value);
Result<AgentQueueMessageRequest> read_queue_message_request(const nlohmann::json& value);
Result<AgentCompactionRequest> read_compaction_request(const nlohmann::json& value);
Result<AgentAutoRetryRequest> read_auto_retry_request(const nlohmann::json& value);
Result<AgentSessionEntryRequest> read_session_entry_request(const nlohmann::json& value);
Result<AgentSessionCloneRequest> read_session_clone_request(const nlohmann::json& value);
Result<AgentSessionSwitchRequest> read_session_switch_request(const nlohmann::json& value);
Result<AgentSessionNameRequest> read_session_name_request(const nlohmann::json& value);
Result<AgentModelRequest> read_model_request(const nlohmann::json& value);
Result<AgentThinkingLevelRequest> read_thinking_level_request(const nlohmann::json& value);
Result<AgentPackageInstallRequest> read_package_install_request(const nlohmann::json& value);
Result<AgentPackageStateRequest> read_package_state_request(const nlohmann::json& value);
Result<AgentPackageMutationRequest> read_package_mutation_request(const nlohmann::json& value);
Result<ProviderAuthStartRequest> read_provider_auth_start_request(const nlohmann::json& value);

}  // namespace orvane::agent_runtime::product

/*
 * Reads the requests about agent sessions, runs, packages and provider sign-in from JSON into
 * typed records. Each public reader passes its record type and type name to one shared template,
 * which applies the same strict options throughout. What differs between records is declared apart
 * from the readers: the described member lists, the per-field null rules, and the keys with
 * defaults for two of them. Only the form of a request is handled here; acting on it is left to
 * the caller.
 */
#include "agent_runtime/product/requests.hpp"

#include "util/json_record.hpp"

namespace orvane::agent_runtime::product {

// The order of the members matters beyond looks, because a request may also arrive as an array
// whose values follow it. A file reference is then read as filename, path, mime_type, and swapping
// two names here would silently swap two strings.
BOOST_DESCRIBE_STRUCT(AgentFileReference, (), (filename, path, mime_type))
BOOST_DESCRIBE_STRUCT(AgentRunRequest, (),
                      (session_id, prompt, model_route, preferred_plugin_ids, permission_mode, client_user_message_id,
                       client_assistant_message_id, thinking_level, file_references))
BOOST_DESCRIBE_STRUCT(SessionBindRequest, (),
                      (session_id, model_route, preferred_plugin_ids, permission_mode, response_locale))
BOOST_DESCRIBE_STRUCT(ExtensionUiResponse, (), (id, value, confirmed, cancelled))
BOOST_DESCRIBE_STRUCT(AgentQueueMessageRequest, (), (execution_id, message))
BOOST_DESCRIBE_STRUCT(AgentCompactionRequest, (), (session_id, instructions))
BOOST_DESCRIBE_STRUCT(AgentAutoRetryRequest, (), (session_id, enabled))
BOOST_DESCRIBE_STRUCT(AgentSessionEntryRequest, (), (session_id, entry_id))
BOOST_DESCRIBE_STRUCT(AgentSessionCloneRequest, (), (session_id, entry_id))
BOOST_DESCRIBE_STRUCT(AgentSessionSwitchRequest, (), (session_id, target_session_id))
BOOST_DESCRIBE_STRUCT(AgentSessionNameRequest, (), (session_id, name))
BOOST_DESCRIBE_STRUCT(AgentModelRequest, (), (session_id, provider_id, model_id))
BOOST_DESCRIBE_STRUCT(AgentThinkingLevelRequest, (), (session_id, level))
BOOST_DESCRIBE_STRUCT(AgentPackageInstallRequest, (), (source, scope, session_id, trust_confirmed))
BOOST_DESCRIBE_STRUCT(AgentPackageStateRequest, (), (package_id, enabled, session_id))
BOOST_DESCRIBE_STRUCT(AgentPackageMutationRequest, (), (package_id, session_id))
BOOST_DESCRIBE_STRUCT(ProviderAuthStartRequest, (), (account_id, auth_type, provider_id, display_name))

// The optional keys of these records may be absent or null in an object, but
// the array form holds them; the extension UI's answer may leave them out.
ORVANE_JSON_FIELDS(AgentRunRequest, {.nullable = true}, {.member = "preferred_plugin_ids", .null_refused = true},
                   {.member = "permission_mode", .null_refused = true})
ORVANE_JSON_FIELDS(SessionBindRequest, {.member = "preferred_plugin_ids", .null_refused = true},
                   {.member = "permission_mode", .null_refused = true})
ORVANE_JSON_FIELDS(AgentCompactionRequest, {.nullable = true})
ORVANE_JSON_FIELDS(AgentSessionCloneRequest, {.nullable = true})
ORVANE_JSON_FIELDS(AgentPackageInstallRequest, {.nullable = true})
ORVANE_JSON_FIELDS(AgentPackageStateRequest, {.nullable = true})
ORVANE_JSON_FIELDS(AgentPackageMutationRequest, {.nullable = true})
ORVANE_JSON_FIELDS(ProviderAuthStartRequest, {.nullable = true})

namespace {

using nlohmann::json;

// These are spelled as JSON keys, while the field rules above use the C++ member names. Renaming
// preferred_plugin_ids or permission_mode therefore means changing both places.
constexpr std::string_view kRunDefaults[] = {"preferredPluginIds", "permissionMode", "fileReferences"};
// A bind request has no file references, so this list is the one for runs without that key.
constexpr std::string_view kBindDefaults[] = {"preferredPluginIds", "permissionMode"};

// Unknown keys refused, naming the accepted ones; an array holds the values in key order.
template <typename R>
Result<R> read_request(const json& value, std::string_view expected, std::span<const std::string_view> defaulted = {}) {
  // The closed form and the typed lists are fixed here for all requests, so loosening either would
  // affect every reader below. Only the expected name and the defaulted keys come from the caller;
  // without a third argument no key is defaulted.
  return util::read_record<R>(value, {.expected = expected,
                                     .form = util::JsonForm::Closed,
                                     .defaulted = defaulted,
                                     .lists = util::JsonLists::Typed});
}

}  // namespace

// Lets a file reference nested in another record be read by the same closed rules as one read
// alone, so an unknown key inside it is refused too.
Result<void> read_json(const json& value, AgentFileReference& out) {
  return util::store(read_file_reference(value), out);
}

Result<AgentFileReference> read_file_reference(const json& value) {
  return read_request<AgentFileReference>(value, "struct AgentFileReference");
}

// Both kinds of leniency meet here: the null rules declared for the record and the defaulted keys
// passed in. For preferred_plugin_ids and permission_mode that means the key may be left out, but
// an explicit null is refused.
Result<AgentRunRequest> read_run_request(const json& value) {
  return read_request<AgentRunRequest>(value, "struct AgentRunRequest", kRunDefaults);
}

Result<SessionBindRequest> read_bind_request(const json& value) {
  return read_request<SessionBindRequest>(value, "struct SessionBindRequest", kBindDefaults);
}

// This record has neither field rules nor defaulted keys, since its optional values may be missing
// from the array form as well.
Result<ExtensionUiResponse> read_extension_ui_response(const json& value) {
  return read_request<ExtensionUiResponse>(value, "struct ExtensionUiResponse");
}

Result<AgentQueueMessageRequest> read_queue_message_request(const json& value) {
  return read_request<AgentQueueMessageRequest>(value, "struct AgentQueueMessageRequest");
}

Result<AgentCompactionRequest> read_compaction_request(const json& value) {
  return read_request<AgentCompactionRequest>(value, "struct AgentCompactionRequest");
}

Result<AgentAutoRetryRequest> read_auto_retry_request(const json& value) {
  return read_request<AgentAutoRetryRequest>(value, "struct AgentAutoRetryRequest");
}

// Only the shape is checked; whether the session and the entry exist is not looked up.
Result<AgentSessionEntryRequest> read_session_entry_request(const json& value) {
  return read_request<AgentSessionEntryRequest>(value, "struct AgentSessionEntryRequest");
}

// The members have the same names as in the session entry request, but only this record carries
// the nullable rule. The two types are therefore not interchangeable.
Result<AgentSessionCloneRequest> read_session_clone_request(const json& value) {
  return read_request<AgentSessionCloneRequest>(value, "struct AgentSessionCloneRequest");
}

// The two ids are not compared, so a request naming the same session twice is still read
// successfully.
Result<AgentSessionSwitchRequest> read_session_switch_request(const json& value) {
  return read_request<AgentSessionSwitchRequest>(value, "struct AgentSessionSwitchRequest");
}

Result<AgentSessionNameRequest> read_session_name_request(const json& value) {
  return read_request<AgentSessionNameRequest>(value, "struct AgentSessionNameRequest");
}

Result<AgentModelRequest> read_model_request(const json& value) {
  return read_request<AgentModelRequest>(value, "struct AgentModelRequest");
}

Result<AgentThinkingLevelRequest> read_thinking_level_request(const json& value) {
  return read_request<AgentThinkingLevelRequest>(value, "struct AgentThinkingLevelRequest");
}

// The value of trust_confirmed is handed on as it was sent; a successful read does not mean that
// trust was confirmed.
Result<AgentPackageInstallRequest> read_package_install_request(const json& value) {
  return read_request<AgentPackageInstallRequest>(value, "struct AgentPackageInstallRequest");
}

Result<AgentPackageStateRequest> read_package_state_request(const json& value) {
  return read_request<AgentPackageStateRequest>(value, "struct AgentPackageStateRequest");
}

// Differs from the package state request by having no enabled member; as the form is closed,
// sending that key here is an error.
Result<AgentPackageMutationRequest> read_package_mutation_request(const json& value) {
  return read_request<AgentPackageMutationRequest>(value, "struct AgentPackageMutationRequest");
}

Result<ProviderAuthStartRequest> read_provider_auth_start_request(const json& value) {
  return read_request<ProviderAuthStartRequest>(value, "struct ProviderAuthStartRequest");
}

}  // namespace orvane::agent_runtime::product

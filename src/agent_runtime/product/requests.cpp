#include "agent_runtime/product/requests.hpp"

#include <nlohmann/json.hpp>

#include "util/json_reader.hpp"

namespace orvane::agent_runtime::product {

namespace {

using nlohmann::json;
using util::FieldReader;

#define ORVANE_TAKE(target, expr)           \
  do {                                      \
    auto taken = (expr);                    \
    if (!taken) return fail(taken.error()); \
    target = std::move(*taken);             \
  } while (0)

// The raw value of a key with a default: nullopt when absent, while a null
// stays a value (and so fails the type's reader).
Result<std::optional<json>> defaulted(const FieldReader& reader, std::string_view key) {
  auto value = reader.or_default<json>(key, json(json::value_t::discarded));
  if (!value) return fail(value.error());
  if (value->is_discarded()) return std::optional<json>{};
  return std::optional<json>(std::move(*value));
}

Result<llm::provider::ModelRoute> route_of(const FieldReader& reader) {
  auto raw = reader.required<json>("modelRoute");
  if (!raw) return fail(raw.error());
  return llm::provider::read_route(*raw);
}

Result<chat::ChatPermissionMode> mode_of(const FieldReader& reader) {
  auto raw = defaulted(reader, "permissionMode");
  if (!raw) return fail(raw.error());
  if (!*raw) return chat::ChatPermissionMode::FullAccess;
  return chat::read_permission_mode(**raw);
}

Result<packages::PackageScope> scope_of(const FieldReader& reader) {
  auto raw = reader.required<json>("scope");
  if (!raw) return fail(raw.error());
  return packages::read_scope(*raw);
}

Result<std::vector<AgentFileReference>> file_references_of(const FieldReader& reader) {
  auto raw = defaulted(reader, "fileReferences");
  if (!raw) return fail(raw.error());
  std::vector<AgentFileReference> references;
  if (!*raw) return references;
  if (!(*raw)->is_array()) return fail(util::read_as<std::vector<std::string>>(**raw).error());
  for (const auto& element : **raw) {
    auto reference = read_file_reference(element);
    if (!reference) return fail(reference.error());
    references.push_back(std::move(*reference));
  }
  return references;
}

// Records of two text keys, both required.
template <typename Record, std::string Record::*First, std::string Record::*Second>
Result<Record> read_text_pair(const json& value, std::string_view expected,
                              std::span<const std::string_view> fields) {
  auto reader = FieldReader::strict(value, expected, fields);
  if (!reader) return fail(reader.error());
  Record record;
  ORVANE_TAKE(record.*First, reader->required<std::string>(fields[0]));
  ORVANE_TAKE(record.*Second, reader->required<std::string>(fields[1]));
  return record;
}

constexpr std::string_view kFileReferenceFields[] = {"filename", "path", "mimeType"};
constexpr std::string_view kRunFields[] = {"sessionId",           "prompt",
                                           "modelRoute",          "preferredPluginIds",
                                           "permissionMode",      "clientUserMessageId",
                                           "clientAssistantMessageId", "thinkingLevel",
                                           "fileReferences"};
constexpr std::string_view kBindFields[] = {"sessionId", "modelRoute", "preferredPluginIds", "permissionMode",
                                            "responseLocale"};
constexpr std::string_view kExtensionUiFields[] = {"id", "value", "confirmed", "cancelled"};
constexpr std::string_view kQueueFields[] = {"executionId", "message"};
constexpr std::string_view kCompactionFields[] = {"sessionId", "instructions"};
constexpr std::string_view kAutoRetryFields[] = {"sessionId", "enabled"};
constexpr std::string_view kEntryFields[] = {"sessionId", "entryId"};
constexpr std::string_view kCloneFields[] = {"sessionId", "entryId"};
constexpr std::string_view kSwitchFields[] = {"sessionId", "targetSessionId"};
constexpr std::string_view kNameFields[] = {"sessionId", "name"};
constexpr std::string_view kModelFields[] = {"sessionId", "providerId", "modelId"};
constexpr std::string_view kThinkingFields[] = {"sessionId", "level"};
constexpr std::string_view kInstallFields[] = {"source", "scope", "sessionId", "trustConfirmed"};
constexpr std::string_view kStateFields[] = {"packageId", "enabled", "sessionId"};
constexpr std::string_view kMutationFields[] = {"packageId", "sessionId"};
constexpr std::string_view kAuthStartFields[] = {"accountId", "authType"};

}  // namespace

Result<AgentFileReference> read_file_reference(const json& value) {
  auto reader = FieldReader::strict(value, "struct AgentFileReference", kFileReferenceFields);
  if (!reader) return fail(reader.error());
  AgentFileReference reference;
  ORVANE_TAKE(reference.filename, reader->required<std::string>("filename"));
  ORVANE_TAKE(reference.path, reader->required<std::string>("path"));
  ORVANE_TAKE(reference.mime_type, reader->required<std::string>("mimeType"));
  return reference;
}

Result<AgentRunRequest> read_run_request(const json& value) {
  auto reader = FieldReader::strict(value, "struct AgentRunRequest", kRunFields);
  if (!reader) return fail(reader.error());
  AgentRunRequest request;
  ORVANE_TAKE(request.session_id, reader->required<std::string>("sessionId"));
  ORVANE_TAKE(request.prompt, reader->required<std::string>("prompt"));
  ORVANE_TAKE(request.model_route, route_of(*reader));
  ORVANE_TAKE(request.preferred_plugin_ids,
              reader->or_default<std::vector<std::string>>("preferredPluginIds", {}));
  ORVANE_TAKE(request.permission_mode, mode_of(*reader));
  ORVANE_TAKE(request.client_user_message_id, reader->required<std::string>("clientUserMessageId"));
  ORVANE_TAKE(request.client_assistant_message_id, reader->required<std::string>("clientAssistantMessageId"));
  ORVANE_TAKE(request.thinking_level, reader->nullable<std::string>("thinkingLevel"));
  ORVANE_TAKE(request.file_references, file_references_of(*reader));
  return request;
}

Result<SessionBindRequest> read_bind_request(const json& value) {
  auto reader = FieldReader::strict(value, "struct SessionBindRequest", kBindFields);
  if (!reader) return fail(reader.error());
  SessionBindRequest request;
  ORVANE_TAKE(request.session_id, reader->required<std::string>("sessionId"));
  ORVANE_TAKE(request.model_route, route_of(*reader));
  ORVANE_TAKE(request.preferred_plugin_ids,
              reader->or_default<std::vector<std::string>>("preferredPluginIds", {}));
  ORVANE_TAKE(request.permission_mode, mode_of(*reader));
  ORVANE_TAKE(request.response_locale, reader->required<std::string>("responseLocale"));
  return request;
}

Result<ExtensionUiResponse> read_extension_ui_response(const json& value) {
  auto reader = FieldReader::strict(value, "struct ExtensionUiResponse", kExtensionUiFields);
  if (!reader) return fail(reader.error());
  ExtensionUiResponse response;
  ORVANE_TAKE(response.id, reader->required<std::string>("id"));
  ORVANE_TAKE(response.value, reader->optional<std::string>("value"));
  ORVANE_TAKE(response.confirmed, reader->optional<bool>("confirmed"));
  ORVANE_TAKE(response.cancelled, reader->optional<bool>("cancelled"));
  return response;
}

Result<AgentQueueMessageRequest> read_queue_message_request(const json& value) {
  return read_text_pair<AgentQueueMessageRequest, &AgentQueueMessageRequest::execution_id,
                        &AgentQueueMessageRequest::message>(value, "struct AgentQueueMessageRequest", kQueueFields);
}

Result<AgentCompactionRequest> read_compaction_request(const json& value) {
  auto reader = FieldReader::strict(value, "struct AgentCompactionRequest", kCompactionFields);
  if (!reader) return fail(reader.error());
  AgentCompactionRequest request;
  ORVANE_TAKE(request.session_id, reader->required<std::string>("sessionId"));
  ORVANE_TAKE(request.instructions, reader->nullable<std::string>("instructions"));
  return request;
}

Result<AgentAutoRetryRequest> read_auto_retry_request(const json& value) {
  auto reader = FieldReader::strict(value, "struct AgentAutoRetryRequest", kAutoRetryFields);
  if (!reader) return fail(reader.error());
  AgentAutoRetryRequest request;
  ORVANE_TAKE(request.session_id, reader->required<std::string>("sessionId"));
  ORVANE_TAKE(request.enabled, reader->required<bool>("enabled"));
  return request;
}

Result<AgentSessionEntryRequest> read_session_entry_request(const json& value) {
  return read_text_pair<AgentSessionEntryRequest, &AgentSessionEntryRequest::session_id,
                        &AgentSessionEntryRequest::entry_id>(value, "struct AgentSessionEntryRequest", kEntryFields);
}

Result<AgentSessionCloneRequest> read_session_clone_request(const json& value) {
  auto reader = FieldReader::strict(value, "struct AgentSessionCloneRequest", kCloneFields);
  if (!reader) return fail(reader.error());
  AgentSessionCloneRequest request;
  ORVANE_TAKE(request.session_id, reader->required<std::string>("sessionId"));
  ORVANE_TAKE(request.entry_id, reader->nullable<std::string>("entryId"));
  return request;
}

Result<AgentSessionSwitchRequest> read_session_switch_request(const json& value) {
  return read_text_pair<AgentSessionSwitchRequest, &AgentSessionSwitchRequest::session_id,
                        &AgentSessionSwitchRequest::target_session_id>(value, "struct AgentSessionSwitchRequest",
                                                                       kSwitchFields);
}

Result<AgentSessionNameRequest> read_session_name_request(const json& value) {
  return read_text_pair<AgentSessionNameRequest, &AgentSessionNameRequest::session_id,
                        &AgentSessionNameRequest::name>(value, "struct AgentSessionNameRequest", kNameFields);
}

Result<AgentModelRequest> read_model_request(const json& value) {
  auto reader = FieldReader::strict(value, "struct AgentModelRequest", kModelFields);
  if (!reader) return fail(reader.error());
  AgentModelRequest request;
  ORVANE_TAKE(request.session_id, reader->required<std::string>("sessionId"));
  ORVANE_TAKE(request.provider_id, reader->required<std::string>("providerId"));
  ORVANE_TAKE(request.model_id, reader->required<std::string>("modelId"));
  return request;
}

Result<AgentThinkingLevelRequest> read_thinking_level_request(const json& value) {
  return read_text_pair<AgentThinkingLevelRequest, &AgentThinkingLevelRequest::session_id,
                        &AgentThinkingLevelRequest::level>(value, "struct AgentThinkingLevelRequest", kThinkingFields);
}

Result<AgentPackageInstallRequest> read_package_install_request(const json& value) {
  auto reader = FieldReader::strict(value, "struct AgentPackageInstallRequest", kInstallFields);
  if (!reader) return fail(reader.error());
  AgentPackageInstallRequest request;
  ORVANE_TAKE(request.source, reader->required<std::string>("source"));
  ORVANE_TAKE(request.scope, scope_of(*reader));
  ORVANE_TAKE(request.session_id, reader->nullable<std::string>("sessionId"));
  ORVANE_TAKE(request.trust_confirmed, reader->required<bool>("trustConfirmed"));
  return request;
}

Result<AgentPackageStateRequest> read_package_state_request(const json& value) {
  auto reader = FieldReader::strict(value, "struct AgentPackageStateRequest", kStateFields);
  if (!reader) return fail(reader.error());
  AgentPackageStateRequest request;
  ORVANE_TAKE(request.package_id, reader->required<std::string>("packageId"));
  ORVANE_TAKE(request.enabled, reader->required<bool>("enabled"));
  ORVANE_TAKE(request.session_id, reader->nullable<std::string>("sessionId"));
  return request;
}

Result<AgentPackageMutationRequest> read_package_mutation_request(const json& value) {
  auto reader = FieldReader::strict(value, "struct AgentPackageMutationRequest", kMutationFields);
  if (!reader) return fail(reader.error());
  AgentPackageMutationRequest request;
  ORVANE_TAKE(request.package_id, reader->required<std::string>("packageId"));
  ORVANE_TAKE(request.session_id, reader->nullable<std::string>("sessionId"));
  return request;
}

Result<ProviderAuthStartRequest> read_provider_auth_start_request(const json& value) {
  return read_text_pair<ProviderAuthStartRequest, &ProviderAuthStartRequest::account_id,
                        &ProviderAuthStartRequest::auth_type>(value, "struct ProviderAuthStartRequest",
                                                              kAuthStartFields);
}

}  // namespace orvane::agent_runtime::product

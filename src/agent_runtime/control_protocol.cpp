#include "agent_runtime/control_protocol.hpp"

#include <algorithm>
#include <span>

#include "auth/unicode_text.hpp"
#include "util/json_reader.hpp"

namespace orvane::agent_runtime::control_server {

namespace {

// Reads one closed record, keeping the first failure.
class Record {
 public:
  Record(const Json& value, std::string_view expected, std::span<const std::string_view> fields)
      : raw_(value), fields_(fields) {
    auto reader = util::FieldReader::strict(value, expected, fields);
    if (reader) reader_.emplace(*reader);
    else error_.emplace(reader.error());
  }

  template <typename T>
  void required(std::string_view key, T& out) {
    if (error_) return;
    keep(reader_->required<T>(key), out);
  }

  // Absent or null: nullopt.
  template <typename T>
  void optional(std::string_view key, std::optional<T>& out) {
    if (error_) return;
    keep(reader_->optional<T>(key), out);
  }

  // Absent keeps `out`; present, even as null, must be of the type.
  template <typename T>
  void defaulted(std::string_view key, T& out) {
    if (error_) return;
    if (const Json* value = member(key)) keep(util::read_as<T>(*value), out);
  }

  Result<void> done() const {
    if (error_) return fail(*error_);
    return {};
  }

 private:
  template <typename R, typename T>
  void keep(R read, T& out) {
    if (read) out = std::move(*read);
    else error_.emplace(read.error());
  }

  const Json* member(std::string_view key) const {
    if (raw_.is_array()) {
      auto at = std::find(fields_.begin(), fields_.end(), key);
      auto index = static_cast<std::size_t>(at - fields_.begin());
      return index < raw_.size() ? &raw_[index] : nullptr;
    }
    auto it = raw_.find(key);
    return it == raw_.end() ? nullptr : &*it;
  }

  const Json& raw_;
  std::span<const std::string_view> fields_;
  std::optional<util::FieldReader> reader_;
  std::optional<OrvaneError> error_;
};

template <typename T>
Result<T> finish(const Record& record, T value) {
  if (auto done = record.done(); !done) return fail(done.error());
  return value;
}

Result<CredentialRoute> read_credential_route(const Json& value) {
  static constexpr std::string_view kFields[] = {"providerId", "accountId"};
  Record r(value, "struct CredentialRoute", kFields);
  CredentialRoute route;
  r.required("providerId", route.provider_id);
  r.required("accountId", route.account_id);
  return finish(r, std::move(route));
}

}  // namespace

Result<ControlRequest> parse_control_request(std::string_view line) {
  auto value = util::parse_strict(line);
  if (!value) return fail(value.error());
  static constexpr std::string_view kFields[] = {"id", "protocolVersion", "capabilityToken", "method", "params"};
  Record r(*value, "struct ControlRequest", kFields);
  ControlRequest request;
  r.required("id", request.id);
  r.required("protocolVersion", request.protocol_version);
  r.required("capabilityToken", request.capability_token);
  r.required("method", request.method);
  r.defaulted("params", request.params);
  return finish(r, std::move(request));
}

ControlResponse success(std::string id, Json result) { return {std::move(id), true, std::move(result), {}}; }

ControlResponse failure(std::string id, std::string_view code) { return {std::move(id), false, {}, std::string(code)}; }

std::string to_line(const ControlResponse& response) {
  constexpr auto replace = Json::error_handler_t::replace;
  std::string out = "{\"id\":" + Json(response.id).dump(-1, ' ', false, replace);
  if (response.ok) {
    out += ",\"ok\":true,\"result\":" + response.result.dump(-1, ' ', false, replace);
  } else {
    out += ",\"ok\":false,\"error\":" + Json(response.error).dump();
  }
  out += '}';
  return out;
}

std::string_view public_code(const OrvaneError& error) {
  using Kind = OrvaneError::Kind;
  switch (error.kind()) {
    case Kind::Serialization:
    case Kind::InvalidInput:
    case Kind::Validation:
      return kInvalidRequest;
    case Kind::Timeout:
      return kTimeout;
    case Kind::SecurityViolation:
      return kForbidden;
    default:
      return kOperationFailed;
  }
}

Result<CredentialRoute> RouteParams::route() const {
  if (auth::is_blank(provider_id) || auth::is_blank(account_id))
    return fail(OrvaneError::validation("credential route must not be empty"));
  return CredentialRoute{provider_id, account_id};
}

Result<RouteParams> read_route_params(const Json& params) {
  static constexpr std::string_view kFields[] = {"providerId", "accountId"};
  Record r(params, "struct RouteParams", kFields);
  RouteParams out;
  r.required("providerId", out.provider_id);
  r.required("accountId", out.account_id);
  return finish(r, std::move(out));
}

Result<ListCredentialParams> read_list_credential_params(const Json& params) {
  static constexpr std::string_view kFields[] = {"routes"};
  Record r(params, "struct ListCredentialParams", kFields);
  Json routes;
  r.required("routes", routes);
  if (auto done = r.done(); !done) return fail(done.error());
  if (!routes.is_array()) return fail(OrvaneError::serialization("invalid type: expected a sequence"));
  ListCredentialParams out;
  for (const auto& item : routes) {
    auto route = read_credential_route(item);
    if (!route) return fail(route.error());
    out.routes.push_back(std::move(*route));
  }
  return out;
}

Result<LeaseParams> read_lease_params(const Json& params) {
  static constexpr std::string_view kFields[] = {"leaseId", "providerId", "accountId"};
  Record r(params, "struct LeaseParams", kFields);
  LeaseParams out;
  r.required("leaseId", out.lease_id);
  r.optional("providerId", out.provider_id);
  r.optional("accountId", out.account_id);
  return finish(r, std::move(out));
}

Result<CommitCredentialParams> read_commit_credential_params(const Json& params) {
  static constexpr std::string_view kFields[] = {"providerId", "accountId", "leaseId", "changed", "credential"};
  Record r(params, "struct CommitCredentialParams", kFields);
  CommitCredentialParams out;
  r.required("providerId", out.provider_id);
  r.required("accountId", out.account_id);
  r.required("leaseId", out.lease_id);
  r.required("changed", out.changed);
  r.optional("credential", out.credential);
  return finish(r, std::move(out));
}

Result<ToolSearchParams> read_tool_search_params(const Json& params) {
  static constexpr std::string_view kFields[] = {"query", "limit"};
  Record r(params, "struct ToolSearchParams", kFields);
  ToolSearchParams out;
  r.required("query", out.query);
  r.defaulted("limit", out.limit);
  return finish(r, std::move(out));
}

Result<ToolRouteParams> read_tool_route_params(const Json& params) {
  static constexpr std::string_view kFields[] = {"prompt", "recentUserPrompts"};
  Record r(params, "struct ToolRouteParams", kFields);
  ToolRouteParams out;
  r.required("prompt", out.prompt);
  r.defaulted("recentUserPrompts", out.recent_user_prompts);
  return finish(r, std::move(out));
}

Result<ToolCallParams> read_tool_call_params(const Json& params) {
  static constexpr std::string_view kFields[] = {"name",           "callId",          "capabilityId",
                                                 "schemaHash",     "approvalGranted", "arguments"};
  Record r(params, "struct ToolCallParams", kFields);
  ToolCallParams out;
  r.required("name", out.name);
  r.required("callId", out.call_id);
  r.required("capabilityId", out.capability_id);
  r.required("schemaHash", out.schema_hash);
  r.required("approvalGranted", out.approval_granted);
  r.defaulted("arguments", out.arguments);
  return finish(r, std::move(out));
}

Result<ToolApprovalDecisionParams> read_tool_approval_decision_params(const Json& params) {
  static constexpr std::string_view kFields[] = {"name",       "callId",   "capabilityId",
                                                 "schemaHash", "approved", "contextId"};
  Record r(params, "struct ToolApprovalDecisionParams", kFields);
  ToolApprovalDecisionParams out;
  r.required("name", out.name);
  r.required("callId", out.call_id);
  r.required("capabilityId", out.capability_id);
  r.required("schemaHash", out.schema_hash);
  r.required("approved", out.approved);
  r.optional("contextId", out.context_id);
  return finish(r, std::move(out));
}

Result<ToolCancelParams> read_tool_cancel_params(const Json& params) {
  static constexpr std::string_view kFields[] = {"callId"};
  Record r(params, "struct ToolCancelParams", kFields);
  ToolCancelParams out;
  r.required("callId", out.call_id);
  return finish(r, std::move(out));
}

Result<ProjectTrustUiPrompt> read_project_trust_prompt(const Json& params) {
  static constexpr std::string_view kFields[] = {"cwd",     "uiMethod",    "title",     "options",
                                                 "message", "placeholder", "notifyType"};
  Record r(params, "struct ProjectTrustUiPrompt", kFields);
  ProjectTrustUiPrompt out;
  r.required("cwd", out.cwd);
  r.required("uiMethod", out.ui_method);
  r.required("title", out.title);
  r.defaulted("options", out.options);
  r.optional("message", out.message);
  r.optional("placeholder", out.placeholder);
  r.optional("notifyType", out.notify_type);
  return finish(r, std::move(out));
}

Json to_json(const HostToolDescriptor& d) {
  Json out = {{"capabilityId", d.capability_id},
              {"capabilityVersion", d.capability_version},
              {"schemaHash", d.schema_hash},
              {"name", d.name},
              {"description", d.description},
              {"inputSchema", d.input_schema},
              {"source", d.source},
              {"availability", d.availability},
              {"actionClass", d.action_class},
              {"requiresApproval", d.requires_approval},
              {"preferred", d.preferred}};
  if (d.prompt_snippet) out["promptSnippet"] = *d.prompt_snippet;
  if (!d.prompt_guidelines.empty()) out["promptGuidelines"] = d.prompt_guidelines;
  if (!d.direct_intent_examples.empty()) {
    Json examples = Json::array();
    for (const auto& example : d.direct_intent_examples) examples.push_back(tools::capability::to_json_value(example));
    out["directIntentExamples"] = std::move(examples);
  }
  if (d.unavailable_reason) out["unavailableReason"] = *d.unavailable_reason;
  return out;
}

Json to_json(const ProjectTrustUiResponse& response) {
  Json out = {{"cancelled", response.cancelled}};
  if (response.value) out["value"] = *response.value;
  if (response.confirmed) out["confirmed"] = *response.confirmed;
  return out;
}

runtime::Task<Result<bool>> HostToolControlBackend::approval_decision(std::string, std::string, std::string,
                                                                      std::string, std::optional<std::string>,
                                                                      bool) {
  co_return false;
}

}  // namespace orvane::agent_runtime::control_server

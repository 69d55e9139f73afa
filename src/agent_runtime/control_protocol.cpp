#include "agent_runtime/control_protocol.hpp"

#include <algorithm>
#include <span>

#include "auth/unicode_text.hpp"
#include "util/json_reader.hpp"

namespace orvane::agent_runtime::control_server {

namespace {

template <typename T>
Result<T> finish(const util::FieldReader& record, T value) {
  if (auto done = record.done(); !done) return fail(done.error());
  return value;
}

Result<CredentialRoute> read_credential_route(const Json& value) {
  static constexpr std::string_view kFields[] = {"providerId", "accountId"};
  auto r = util::FieldReader::strict(value, "struct CredentialRoute", kFields);
  if (!r) return fail(r.error());
  CredentialRoute route;
  r->required("providerId", route.provider_id);
  r->required("accountId", route.account_id);
  return finish(*r, std::move(route));
}

}  // namespace

Result<ControlRequest> parse_control_request(std::string_view line) {
  auto value = util::parse_strict(line);
  if (!value) return fail(value.error());
  static constexpr std::string_view kFields[] = {"id", "protocolVersion", "capabilityToken", "method", "params"};
  auto r = util::FieldReader::strict(*value, "struct ControlRequest", kFields);
  if (!r) return fail(r.error());
  ControlRequest request;
  r->required("id", request.id);
  r->required("protocolVersion", request.protocol_version);
  r->required("capabilityToken", request.capability_token);
  r->required("method", request.method);
  r->defaulted("params", request.params);
  return finish(*r, std::move(request));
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
  auto r = util::FieldReader::strict(params, "struct RouteParams", kFields);
  if (!r) return fail(r.error());
  RouteParams out;
  r->required("providerId", out.provider_id);
  r->required("accountId", out.account_id);
  return finish(*r, std::move(out));
}

Result<ListCredentialParams> read_list_credential_params(const Json& params) {
  static constexpr std::string_view kFields[] = {"routes"};
  auto r = util::FieldReader::strict(params, "struct ListCredentialParams", kFields);
  if (!r) return fail(r.error());
  Json routes;
  r->required("routes", routes);
  if (auto done = r->done(); !done) return fail(done.error());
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
  auto r = util::FieldReader::strict(params, "struct LeaseParams", kFields);
  if (!r) return fail(r.error());
  LeaseParams out;
  r->required("leaseId", out.lease_id);
  r->optional("providerId", out.provider_id);
  r->optional("accountId", out.account_id);
  return finish(*r, std::move(out));
}

Result<CommitCredentialParams> read_commit_credential_params(const Json& params) {
  static constexpr std::string_view kFields[] = {"providerId", "accountId", "leaseId", "changed", "credential"};
  auto r = util::FieldReader::strict(params, "struct CommitCredentialParams", kFields);
  if (!r) return fail(r.error());
  CommitCredentialParams out;
  r->required("providerId", out.provider_id);
  r->required("accountId", out.account_id);
  r->required("leaseId", out.lease_id);
  r->required("changed", out.changed);
  r->optional("credential", out.credential);
  return finish(*r, std::move(out));
}

Result<ToolSearchParams> read_tool_search_params(const Json& params) {
  static constexpr std::string_view kFields[] = {"query", "limit"};
  auto r = util::FieldReader::strict(params, "struct ToolSearchParams", kFields);
  if (!r) return fail(r.error());
  ToolSearchParams out;
  r->required("query", out.query);
  r->defaulted("limit", out.limit);
  return finish(*r, std::move(out));
}

Result<ToolRouteParams> read_tool_route_params(const Json& params) {
  static constexpr std::string_view kFields[] = {"prompt", "recentUserPrompts"};
  auto r = util::FieldReader::strict(params, "struct ToolRouteParams", kFields);
  if (!r) return fail(r.error());
  ToolRouteParams out;
  r->required("prompt", out.prompt);
  r->defaulted("recentUserPrompts", out.recent_user_prompts);
  return finish(*r, std::move(out));
}

Result<ToolCallParams> read_tool_call_params(const Json& params) {
  static constexpr std::string_view kFields[] = {"name",           "callId",          "capabilityId",
                                                 "schemaHash",     "approvalGranted", "arguments"};
  auto r = util::FieldReader::strict(params, "struct ToolCallParams", kFields);
  if (!r) return fail(r.error());
  ToolCallParams out;
  r->required("name", out.name);
  r->required("callId", out.call_id);
  r->required("capabilityId", out.capability_id);
  r->required("schemaHash", out.schema_hash);
  r->required("approvalGranted", out.approval_granted);
  r->defaulted("arguments", out.arguments);
  return finish(*r, std::move(out));
}

Result<ToolApprovalDecisionParams> read_tool_approval_decision_params(const Json& params) {
  static constexpr std::string_view kFields[] = {"name",       "callId",   "capabilityId",
                                                 "schemaHash", "approved", "contextId"};
  auto r = util::FieldReader::strict(params, "struct ToolApprovalDecisionParams", kFields);
  if (!r) return fail(r.error());
  ToolApprovalDecisionParams out;
  r->required("name", out.name);
  r->required("callId", out.call_id);
  r->required("capabilityId", out.capability_id);
  r->required("schemaHash", out.schema_hash);
  r->required("approved", out.approved);
  r->optional("contextId", out.context_id);
  return finish(*r, std::move(out));
}

Result<ToolCancelParams> read_tool_cancel_params(const Json& params) {
  static constexpr std::string_view kFields[] = {"callId"};
  auto r = util::FieldReader::strict(params, "struct ToolCancelParams", kFields);
  if (!r) return fail(r.error());
  ToolCancelParams out;
  r->required("callId", out.call_id);
  return finish(*r, std::move(out));
}

Result<ProjectTrustUiPrompt> read_project_trust_prompt(const Json& params) {
  static constexpr std::string_view kFields[] = {"cwd",     "uiMethod",    "title",     "options",
                                                 "message", "placeholder", "notifyType"};
  auto r = util::FieldReader::strict(params, "struct ProjectTrustUiPrompt", kFields);
  if (!r) return fail(r.error());
  ProjectTrustUiPrompt out;
  r->required("cwd", out.cwd);
  r->required("uiMethod", out.ui_method);
  r->required("title", out.title);
  r->defaulted("options", out.options);
  r->optional("message", out.message);
  r->optional("placeholder", out.placeholder);
  r->optional("notifyType", out.notify_type);
  return finish(*r, std::move(out));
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

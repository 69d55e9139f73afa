/*
 * Turns request lines and method parameters into typed records, and records and outcomes back into
 * JSON. A line becomes a ControlRequest whose params stay raw; after the entry checks the
 * dispatcher hands them to the chosen method's reader, which goes through read_params. The
 * describe and field macros tell the record code which members exist and how null, absent and
 * empty values are treated. On the way out, public_code reduces an error to a short code and
 * to_line writes the response.
 */
#include "agent_runtime/control_protocol.hpp"

#include <span>

#include "auth/unicode_text.hpp"
#include "util/json_record.hpp"

namespace orvane::agent_runtime::control_server {

// The record code sees just the members listed here, so a new struct member must be added to its
// list as well. Order counts too, because a record sent as an array is read by position.
BOOST_DESCRIBE_STRUCT(ControlRequest, (), (id, protocol_version, capability_token, method, params))
BOOST_DESCRIBE_STRUCT(CredentialRoute, (), (provider_id, account_id))
BOOST_DESCRIBE_STRUCT(RouteParams, (), (provider_id, account_id))
BOOST_DESCRIBE_STRUCT(ListCredentialParams, (), (routes))
BOOST_DESCRIBE_STRUCT(LeaseParams, (), (lease_id, provider_id, account_id))
BOOST_DESCRIBE_STRUCT(CommitCredentialParams, (), (provider_id, account_id, lease_id, changed, credential))
BOOST_DESCRIBE_STRUCT(ToolSearchParams, (), (query, limit))
BOOST_DESCRIBE_STRUCT(ToolRouteParams, (), (prompt, recent_user_prompts))
BOOST_DESCRIBE_STRUCT(ToolCallParams, (), (name, call_id, capability_id, schema_hash, approval_granted, arguments))
BOOST_DESCRIBE_STRUCT(ToolApprovalDecisionParams, (),
                      (name, call_id, capability_id, schema_hash, approved, context_id))
BOOST_DESCRIBE_STRUCT(ToolCancelParams, (), (call_id))
BOOST_DESCRIBE_STRUCT(ProjectTrustUiPrompt, (), (cwd, ui_method, title, options, message, placeholder, notify_type))
BOOST_DESCRIBE_STRUCT(ProjectTrustUiResponse, (), (cancelled, value, confirmed))
// `uses_managed_browser` is left out: it is never sent.
BOOST_DESCRIBE_STRUCT(HostToolDescriptor, (),
                      (capability_id, capability_version, schema_hash, name, description, prompt_snippet,
                       prompt_guidelines, direct_intent_examples, input_schema, source, availability,
                       unavailable_reason, action_class, requires_approval, preferred))

// A defaulted member keeps its default only when absent; a present null is read.
ORVANE_JSON_FIELDS(ControlRequest, {.null_refused = true})
ORVANE_JSON_FIELDS(ToolSearchParams, {.null_refused = true})
ORVANE_JSON_FIELDS(ToolRouteParams, {.null_refused = true})
ORVANE_JSON_FIELDS(ToolCallParams, {.null_refused = true})
ORVANE_JSON_FIELDS(ProjectTrustUiPrompt, {.null_refused = true})
// As the agent host has always had them: an absent value and an empty list left out.
ORVANE_JSON_FIELDS(ProjectTrustUiResponse, {.omitted = true})
ORVANE_JSON_FIELDS(HostToolDescriptor, {.member = "prompt_snippet", .omitted = true},
                   {.member = "prompt_guidelines", .empty_omitted = true},
                   {.member = "direct_intent_examples", .empty_omitted = true},
                   {.member = "unavailable_reason", .omitted = true})

namespace {

// Members the record does not name are refused; an array holds the values in member order.
template <typename R>
Result<R> read_params(const Json& value, std::string_view expected, std::span<const std::string_view> defaulted = {}) {
  return util::read_record<R>(value, {.expected = expected, .form = util::JsonForm::Closed, .defaulted = defaulted});
}

// Names as they stand in the JSON, hence recentUserPrompts for recent_user_prompts. A listed
// member may be absent and then keeps the value the struct starts with: 12 for limit, null for
// params.
constexpr std::string_view kRequestDefaults[] = {"params"};
constexpr std::string_view kSearchDefaults[] = {"limit"};
constexpr std::string_view kRouteDefaults[] = {"recentUserPrompts"};
constexpr std::string_view kCallDefaults[] = {"arguments"};
constexpr std::string_view kTrustDefaults[] = {"options"};

}  // namespace

// The routes of a list request, found by the record reader; a value that is
// not a list has a text of its own.
static Result<void> read_into(const Json& value, std::vector<CredentialRoute>& out) {
  if (!value.is_array()) return fail(OrvaneError::serialization("invalid type: expected a sequence"));
  // The list replaces whatever `out` held, and the first bad item fails the whole list.
  out.clear();
  for (const auto& item : value) {
    auto route = read_params<CredentialRoute>(item, "struct CredentialRoute");
    if (!route) return fail(route.error());
    out.push_back(std::move(*route));
  }
  return {};
}

// Fails on bad JSON or on a bad record. What is inside params is not checked yet, because the
// right record depends on the method.
Result<ControlRequest> parse_control_request(std::string_view line) {
  auto value = util::parse_strict(line);
  if (!value) return fail(value.error());
  return read_params<ControlRequest>(*value, "struct ControlRequest", kRequestDefaults);
}

ControlResponse success(std::string id, Json result) { return {std::move(id), true, std::move(result), {}}; }

// The code is copied into the response, so the view need not outlive this call.
ControlResponse failure(std::string id, std::string_view code) { return {std::move(id), false, {}, std::string(code)}; }

std::string to_line(const ControlResponse& response) {
  // The default handler throws on invalid UTF-8, which an echoed id or a tool's result could
  // contain.
  constexpr auto replace = Json::error_handler_t::replace;
  // Put together by hand to fix the member order: nlohmann's default object sorts its keys and
  // would write error before id. dump escapes newlines inside strings, so the text stays on one
  // line; the line end is left to the caller. A timeout for id 7 gives
  // {"id":"7","ok":false,"error":"timeout"}.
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
    // Kinds without a case of their own, including ones added later, fall back to the general
    // code.
    default:
      return kOperationFailed;
  }
}

// The reader takes blank strings as they come; this step turns them into a route fit for the guard
// and the backends.
Result<CredentialRoute> RouteParams::route() const {
  if (auth::is_blank(provider_id) || auth::is_blank(account_id))
    return fail(OrvaneError::validation("credential route must not be empty"));
  return CredentialRoute{provider_id, account_id};
}

Result<RouteParams> read_route_params(const Json& params) {
  return read_params<RouteParams>(params, "struct RouteParams");
}

Result<ListCredentialParams> read_list_credential_params(const Json& params) {
  return read_params<ListCredentialParams>(params, "struct ListCredentialParams");
}

Result<LeaseParams> read_lease_params(const Json& params) {
  return read_params<LeaseParams>(params, "struct LeaseParams");
}

Result<CommitCredentialParams> read_commit_credential_params(const Json& params) {
  return read_params<CommitCredentialParams>(params, "struct CommitCredentialParams");
}

// The limit is passed on as sent; tool_search clamps it.
Result<ToolSearchParams> read_tool_search_params(const Json& params) {
  return read_params<ToolSearchParams>(params, "struct ToolSearchParams", kSearchDefaults);
}

// Checks only the shape; lengths and counts are left to validate_tool_route_params.
Result<ToolRouteParams> read_tool_route_params(const Json& params) {
  return read_params<ToolRouteParams>(params, "struct ToolRouteParams", kRouteDefaults);
}

// Only the arguments are defaulted. The approval flag is not, so leaving it out does not quietly
// count as false.
Result<ToolCallParams> read_tool_call_params(const Json& params) {
  return read_params<ToolCallParams>(params, "struct ToolCallParams", kCallDefaults);
}

Result<ToolApprovalDecisionParams> read_tool_approval_decision_params(const Json& params) {
  return read_params<ToolApprovalDecisionParams>(params, "struct ToolApprovalDecisionParams");
}

Result<ToolCancelParams> read_tool_cancel_params(const Json& params) {
  return read_params<ToolCancelParams>(params, "struct ToolCancelParams");
}

Result<ProjectTrustUiPrompt> read_project_trust_prompt(const Json& params) {
  return read_params<ProjectTrustUiPrompt>(params, "struct ProjectTrustUiPrompt", kTrustDefaults);
}

Json to_json(const HostToolDescriptor& descriptor) {
  Json out;
  util::write_record(out, descriptor);
  return out;
}

// With value and confirmed absent, a cancelled prompt is written as {"cancelled":true}.
Json to_json(const ProjectTrustUiResponse& response) {
  Json out;
  util::write_record(out, response);
  return out;
}

// Used by a backend that does not override it: the decision is dropped, and the client gets a
// successful answer with recorded set to false.
runtime::Task<Result<bool>> HostToolControlBackend::approval_decision(std::string, std::string, std::string,
                                                                      std::string, std::optional<std::string>,
                                                                      bool) {
  co_return false;
}

}  // namespace orvane::agent_runtime::control_server

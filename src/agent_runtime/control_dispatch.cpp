/*
 * Answers a parsed control request: entry checks first, then a lookup by method name, then a
 * handler that reads its parameters, calls a backend held in ControlState and returns JSON or an
 * error. Tool handlers that need a descriptor list the host's tools afresh, and a call or approval
 * decision must name the capability id and schema hash found there. Credential changes run as
 * begin, then commit or abort, with a lease carrying the route guard between requests. The active
 * call ids and the leases are shared state, each under its own mutex.
 */
#include "agent_runtime/control_dispatch.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <utility>

#include "agent_runtime/control_search.hpp"
#include "auth/unicode_text.hpp"
#include "logging/logger.hpp"
#include "util/uuid.hpp"

namespace orvane::agent_runtime::control_server {

namespace {

constexpr std::string_view kTarget = "orvane::agent_runtime::control_server";

// Compared with size(), so the query limit is in bytes; the prompt limits below are counted with
// auth::scalar_count instead.
constexpr std::size_t kMaxQueryBytes = 4096;
// A larger limit is lowered to this, not refused.
constexpr std::size_t kMaxSearchLimit = 50;
constexpr std::size_t kMaxRoutePromptChars = 4096;
constexpr std::size_t kMaxRecentPrompts = 24;
// Bounds the recent prompts taken together; the current prompt is not part of the sum.
constexpr std::size_t kMaxRecentPromptsChars = 16384;
constexpr std::size_t kMaxContextIdBytes = 128;

using Outcome = Result<Json>;

// Keeps a call id in the server's active set for as long as it lives.
class ActiveCall {
 public:
  static Result<ActiveCall> enter(std::shared_ptr<ControlState> state, std::string call_id) {
    std::lock_guard guard(state->active_calls_mutex);
    // The insert is both the test and the claim, made under one lock, so of two requests with the
    // same id only one gets in.
    if (!state->active_call_ids.insert(call_id).second)
      return fail(OrvaneError::validation("tool call id is already active"));
    // The temporary moved into the result is destroyed while `guard` is still held. Its state_ is
    // null by then, so its destructor returns without locking the mutex again.
    return ActiveCall(std::move(state), std::move(call_id));
  }
  // Moving a shared_ptr leaves the source null, which is how the destructor tells the object that
  // owns the id from an emptied one.
  ActiveCall(ActiveCall&& other) noexcept
      : state_(std::move(other.state_)), call_id_(std::move(other.call_id_)) {}
  ActiveCall& operator=(ActiveCall&&) = delete;
  // Frees the id whichever way the call ends, early error returns included, so that it can be used
  // again.
  ~ActiveCall() {
    if (!state_) return;
    std::lock_guard guard(state_->active_calls_mutex);
    state_->active_call_ids.erase(call_id_);
  }

 private:
  ActiveCall(std::shared_ptr<ControlState> state, std::string call_id)
      : state_(std::move(state)), call_id_(std::move(call_id)) {}
  std::shared_ptr<ControlState> state_;
  std::string call_id_;
};

// Lists the host's tools and validates them all. A single bad descriptor fails the whole list,
// search or route request, so no partial catalog is answered.
runtime::Task<Result<std::vector<HostToolDescriptor>>> checked_list(ControlState& state) {
  auto listed = co_await state.dependencies.host_tools->list();
  if (!listed) co_return fail(listed.error());
  for (const auto& descriptor : *listed)
    if (auto valid = validate_tool_descriptor(descriptor); !valid) co_return fail(valid.error());
  co_return std::move(*listed);
}

Json tools_json(const std::vector<HostToolDescriptor>& descriptors) {
  Json tools = Json::array();
  for (const auto& d : descriptors) tools.push_back(to_json(d));
  return tools;
}

// The first listed descriptor of that name, checked, with the capability the caller pinned.
runtime::Task<Result<HostToolDescriptor>> pinned_descriptor(ControlState& state, const std::string& name,
                                                            const std::string& capability_id,
                                                            const std::string& schema_hash, bool must_be_available) {
  // The reference parameters are not copied into the coroutine, so a caller must keep them alive
  // until this finishes; awaiting it at once does that. The listing is fetched anew, so the pin is
  // compared with what the host offers now.
  auto listed = co_await state.dependencies.host_tools->list();
  if (!listed) co_return fail(listed.error());
  auto it = std::find_if(listed->begin(), listed->end(), [&](const auto& d) { return d.name == name; });
  if (it == listed->end()) co_return fail(OrvaneError::invalid_input("host tool does not exist"));
  // Only the named tool is validated, so a bad descriptor elsewhere in the list does not stop a
  // call to this one.
  if (auto valid = validate_tool_descriptor(*it); !valid) co_return fail(valid.error());
  if (must_be_available && it->availability != "available")
    co_return fail(OrvaneError::validation("host tool is not executable: " + it->availability));
  // Both values must match. If the caller pinned schema hash A and the host now lists B, the
  // arguments may have been built for another schema, so the request is refused.
  if (it->capability_id != capability_id || it->schema_hash != schema_hash)
    co_return fail(OrvaneError::validation("host tool capability changed; search the catalog again"));
  co_return std::move(*it);
}

runtime::Task<Outcome> tool_list(std::shared_ptr<ControlState> state) {
  auto listed = co_await checked_list(*state);
  if (!listed) co_return fail(listed.error());
  // Sorting by name makes the answer independent of the host's order, except among equal names,
  // which keep it.
  std::stable_sort(listed->begin(), listed->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  co_return Json{{"tools", tools_json(*listed)}};
}

// Scores the descriptors against the query's terms, drops those scoring zero and returns the best
// first, cut to the limit, with the query echoed back.
runtime::Task<Outcome> tool_search(std::shared_ptr<ControlState> state, Json params) {
  auto request = read_tool_search_params(params);
  if (!request) co_return fail(request.error());
  // An unusable query is refused before the host is asked for its tools.
  if (auth::is_blank(request->query) || request->query.size() > kMaxQueryBytes)
    co_return fail(OrvaneError::validation("tool search query is invalid"));
  const auto terms = tool_search_terms(request->query);
  auto listed = co_await checked_list(*state);
  if (!listed) co_return fail(listed.error());

  std::vector<std::pair<std::uint64_t, HostToolDescriptor>> scored;
  for (auto& d : *listed) {
    auto score = tool_search_score(d, terms);
    // Matching descriptors are moved out of `listed`, so it must not be read after this loop.
    if (score > 0) scored.emplace_back(score, std::move(d));
  }
  // Higher score first, then name: with b at 5, c at 9 and a at 5 the order is c, a, b.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second.name < b.second.name;
  });
  // Clamped as a 64-bit value before it becomes a size_t, so a huge limit is not narrowed first: 0
  // gives 1, 12 stays 12 and 500 gives 50.
  const std::size_t limit = std::clamp<std::uint64_t>(request->limit, 1, kMaxSearchLimit);
  // Only ever shrinks; resizing upwards would append empty descriptors to the answer.
  if (scored.size() > limit) scored.resize(limit);
  Json tools = Json::array();
  for (const auto& [score, d] : scored) tools.push_back(to_json(d));
  co_return Json{{"query", request->query}, {"tools", std::move(tools)}};
}

// Gives a directive only when exactly one candidate is left. None or several give a null
// directive, which is still a successful answer.
runtime::Task<Outcome> tool_route(std::shared_ptr<ControlState> state, Json params) {
  auto request = read_tool_route_params(params);
  if (!request) co_return fail(request.error());
  if (auto valid = validate_tool_route_params(*request); !valid) co_return fail(valid.error());
  auto listed = co_await checked_list(*state);
  if (!listed) co_return fail(listed.error());

  std::vector<std::array<std::string, 3>> candidates;
  for (const auto& d : *listed) {
    // A tool that is not preferred or not available is skipped altogether, so it cannot make
    // another tool's match ambiguous either.
    if (!d.preferred || d.availability != "available") continue;
    bool matches = std::any_of(d.direct_intent_examples.begin(), d.direct_intent_examples.end(),
                               [&](const auto& example) { return direct_intent_example_matches(*request, example); });
    if (matches) candidates.push_back({d.capability_id, d.name, d.schema_hash});
  }
  // std::unique drops only neighbouring duplicates, so equal triples are sorted together first. A
  // tool listed twice with the same id, name and hash counts as one candidate; one name with two
  // hashes counts as two and gives no directive.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  Json directive = nullptr;
  if (candidates.size() == 1)
    directive = {{"capabilityId", candidates[0][0]}, {"name", candidates[0][1]}, {"schemaHash", candidates[0][2]}};
  co_return Json{{"directive", std::move(directive)}};
}

// Runs a tool in a fixed order: check the pin, claim the call id, take the browser lock if needed,
// call the host. A refusal before the claim leaves nothing to undo.
runtime::Task<Outcome> tool_call(std::shared_ptr<ControlState> state, Json params) {
  auto request = read_tool_call_params(params);
  if (!request) co_return fail(request.error());
  if (auth::is_blank(request->name) || auth::is_blank(request->call_id))
    co_return fail(OrvaneError::validation("tool name and call id must not be empty"));
  auto descriptor =
      co_await pinned_descriptor(*state, request->name, request->capability_id, request->schema_hash, true);
  if (!descriptor) co_return fail(descriptor.error());

  // Claimed before waiting for the browser, so a repeated id is refused even while the first call
  // is still queued. `active` lives until the coroutine ends and frees the id then.
  auto active = ActiveCall::enter(state, request->call_id);
  if (!active) co_return fail(active.error());
  // Stays empty for a tool that does not use the managed browser, so such a call does not wait for
  // the lock.
  runtime::AsyncMutex::Guard browser;
  if (descriptor->uses_managed_browser) browser = co_await state->browser_lock->lock();
  auto result = co_await state->dependencies.host_tools->call(request->name, request->call_id,
                                                               std::move(request->arguments),
                                                               request->approval_granted);
  // Gives the browser to the next waiting call as soon as the host is done, before this call's id
  // is freed.
  browser.release();
  co_return result;
}

bool valid_context_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxContextIdBytes) return false;
  // Explicit ranges keep the test independent of the locale and of negative char values, which
  // std::isalnum must not be given.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Passes the user's yes or no on to the host. `recorded` is the host's own flag, so false is still
// a successful response.
runtime::Task<Outcome> tool_approval_decision(std::shared_ptr<ControlState> state, Json params) {
  auto request = read_tool_approval_decision_params(params);
  if (!request) co_return fail(request.error());
  if (auth::is_blank(request->name) || auth::is_blank(request->call_id) ||
      (request->context_id && !valid_context_id(*request->context_id)))
    co_return fail(OrvaneError::validation("invalid host tool approval decision"));
  // The pin must match, but the tool need not be available, so a decision can be recorded for one
  // that has since become unavailable.
  auto descriptor =
      co_await pinned_descriptor(*state, request->name, request->capability_id, request->schema_hash, false);
  if (!descriptor) co_return fail(descriptor.error());
  auto recorded = co_await state->dependencies.host_tools->approval_decision(
      request->name, request->call_id, request->capability_id, request->schema_hash, request->context_id,
      request->approved);
  if (!recorded) co_return fail(recorded.error());
  co_return Json{{"recorded", *recorded}};
}

// Asks the host to stop a call. The active set is left alone: the id stays taken until tool_call
// itself ends, so it may still be refused right after a cancel.
runtime::Task<Outcome> tool_cancel(std::shared_ptr<ControlState> state, Json params) {
  auto request = read_tool_cancel_params(params);
  if (!request) co_return fail(request.error());
  auto cancelled = co_await state->dependencies.host_tools->cancel(request->call_id);
  if (!cancelled) co_return fail(cancelled.error());
  co_return Json{{"cancelled", *cancelled}};
}

// Reads the route and refuses blank ids in one step, for the methods whose only parameters are a
// provider and an account.
Result<CredentialRoute> route_of(const Json& params) {
  auto request = read_route_params(params);
  if (!request) return fail(request.error());
  return request->route();
}

// A route without a credential is answered with null, not with an error.
Json credential_json(std::optional<Json> credential) { return credential ? std::move(*credential) : Json(nullptr); }

runtime::Task<Outcome> credential_read(std::shared_ptr<ControlState> state, Json params) {
  auto route = route_of(params);
  if (!route) co_return fail(route.error());
  auto credential = co_await state->dependencies.credentials->read(std::move(*route));
  if (!credential) co_return fail(credential.error());
  co_return Json{{"credential", credential_json(std::move(*credential))}};
}

runtime::Task<Outcome> credential_list(std::shared_ptr<ControlState> state, Json params) {
  auto request = read_list_credential_params(params);
  if (!request) co_return fail(request.error());
  auto listed = co_await state->dependencies.credentials->list(std::move(request->routes));
  if (!listed) co_return fail(listed.error());
  Json credentials = Json::array();
  for (const auto& entry : *listed) credentials.push_back({{"providerId", entry.provider_id}, {"type", entry.type}});
  co_return Json{{"credentials", std::move(credentials)}};
}

runtime::Task<Outcome> credential_delete(std::shared_ptr<ControlState> state, Json params) {
  auto route = route_of(params);
  if (!route) co_return fail(route.error());
  // Held until this coroutine returns, so the removal runs under the same kind of guard that a
  // lease holds between begin and commit.
  auto permit = acquire_credential_route_guard(*route);
  if (!permit) co_return fail(permit.error());
  auto removed = co_await state->dependencies.credentials->remove(std::move(*route));
  if (!removed) co_return fail(removed.error());
  co_return Json::object();
}

// Opens a change: takes the route guard, reads the current credential and parks the guard in a
// lease that commit or abort must name.
runtime::Task<Outcome> credential_modify_begin(std::shared_ptr<ControlState> state, Json params, std::string owner) {
  auto route = route_of(params);
  if (!route) co_return fail(route.error());
  auto permit = acquire_credential_route_guard(*route);
  if (!permit) co_return fail(permit.error());
  // Read only once the guard is held, so a change made under the guard cannot slip in between the
  // read and the lease. If the read fails, `permit` goes with the coroutine and no lease is left
  // behind.
  auto credential = co_await state->dependencies.credentials->read(*route);
  if (!credential) co_return fail(credential.error());
  std::string lease_id = util::new_uuid_v4();
  {
    std::lock_guard guard(state->leases_mutex);
    // From here the lease owns the guard, so the route stays held after this request has been
    // answered.
    state->leases.emplace(lease_id, CredentialLease{route->provider_id, route->account_id, std::move(owner),
                                                    std::move(*permit)});
  }
  co_return Json{{"leaseId", std::move(lease_id)}, {"credential", credential_json(std::move(*credential))}};
}

OrvaneError lease_route_mismatch() { return OrvaneError::security_violation("credential lease route mismatch"); }

// Ends a lease, either by writing the new credential or, when nothing changed, by reading the
// stored one back for the answer.
runtime::Task<Outcome> credential_modify_commit(std::shared_ptr<ControlState> state, Json params) {
  auto request = read_commit_credential_params(params);
  if (!request) co_return fail(request.error());
  std::optional<CredentialLease> lease;
  {
    // This scope closes before the first co_await. A coroutine may resume on another thread, and a
    // mutex must be unlocked by the thread that locked it.
    std::lock_guard guard(state->leases_mutex);
    auto it = state->leases.find(request->lease_id);
    if (it == state->leases.end()) co_return fail(OrvaneError::validation("credential lease is invalid"));
    // A mismatch returns before the lease is touched, so it stays open for a commit with the right
    // route. Blank ids need no test here, because begin stores ids that have passed route().
    if (it->second.provider_id != request->provider_id || it->second.account_id != request->account_id)
      co_return fail(lease_route_mismatch());
    // Moving the lease out takes the guard along; erasing the entry without this would free the
    // route before the write.
    lease.emplace(std::move(it->second));
    state->leases.erase(it);
  }
  // `lease` holds the route until this commit ends, whatever it gives.
  CredentialRoute route{request->provider_id, request->account_id};
  if (request->changed) {
    // The lease has already left the map, so a missing or unsupported payload ends the change and
    // the caller has to begin again.
    if (!request->credential) co_return fail(OrvaneError::validation("changed credential payload is missing"));
    if (auto valid = validate_credential(*request->credential); !valid) co_return fail(valid.error());
    // The backend takes the credential by value and gets a copy here, which leaves the original to
    // be moved into the answer.
    auto written = co_await state->dependencies.credentials->write(std::move(route), *request->credential);
    if (!written) co_return fail(written.error());
    co_return Json{{"credential", std::move(*request->credential)}};
  }
  auto credential = co_await state->dependencies.credentials->read(std::move(route));
  if (!credential) co_return fail(credential.error());
  co_return Json{{"credential", credential_json(std::move(*credential))}};
}

// Drops a lease and its guard without writing. An unknown id also gives an empty object, so a
// second abort, or one after a commit, succeeds.
runtime::Task<Outcome> credential_modify_abort(std::shared_ptr<ControlState> state, Json params) {
  auto request = read_lease_params(params);
  if (!request) co_return fail(request.error());
  // Can be held to the end because nothing below suspends.
  std::lock_guard guard(state->leases_mutex);
  auto it = state->leases.find(request->lease_id);
  if (it != state->leases.end()) {
    // Provider and account are each compared only when given, so the lease id alone is enough.
    if ((request->provider_id && *request->provider_id != it->second.provider_id) ||
        (request->account_id && *request->account_id != it->second.account_id))
      co_return fail(lease_route_mismatch());
    state->leases.erase(it);
  }
  co_return Json::object();
}

runtime::Task<Outcome> project_trust_ui(std::shared_ptr<ControlState> state, Json params) {
  auto prompt = read_project_trust_prompt(params);
  if (!prompt) co_return fail(prompt.error());
  if (auto valid = validate_project_trust_prompt(*prompt); !valid) co_return fail(valid.error());
  // This backend is optional. A malformed prompt has already been refused as invalid by now, so
  // only a valid one gets the security error.
  if (!state->dependencies.project_trust)
    co_return fail(OrvaneError::security_violation("this helper is not allowed to request project trust"));
  auto response = co_await state->dependencies.project_trust->prompt(std::move(*prompt));
  if (!response) co_return fail(response.error());
  co_return to_json(*response);
}

// Tries exact, case-sensitive names in turn. `method` refers into the dispatcher's own request,
// which stays alive while this call is awaited.
runtime::Task<Outcome> run_method(std::shared_ptr<ControlState> state, const std::string& method, Json params,
                                  std::string owner) {
  // Both names give the same list, and parameters sent with them are not read.
  if (method == "tool.list" || method == "tool.catalog") co_return co_await tool_list(std::move(state));
  if (method == "tool.search") co_return co_await tool_search(std::move(state), std::move(params));
  if (method == "tool.route") co_return co_await tool_route(std::move(state), std::move(params));
  if (method == "tool.call") co_return co_await tool_call(std::move(state), std::move(params));
  if (method == "tool.approvalDecision")
    co_return co_await tool_approval_decision(std::move(state), std::move(params));
  if (method == "tool.cancel") co_return co_await tool_cancel(std::move(state), std::move(params));
  if (method == "credential.read") co_return co_await credential_read(std::move(state), std::move(params));
  if (method == "credential.list") co_return co_await credential_list(std::move(state), std::move(params));
  if (method == "credential.delete") co_return co_await credential_delete(std::move(state), std::move(params));
  if (method == "credential.modify.begin")
    co_return co_await credential_modify_begin(std::move(state), std::move(params), std::move(owner));
  if (method == "credential.modify.commit")
    co_return co_await credential_modify_commit(std::move(state), std::move(params));
  if (method == "credential.modify.abort")
    co_return co_await credential_modify_abort(std::move(state), std::move(params));
  if (method == "project_trust.ui") co_return co_await project_trust_ui(std::move(state), std::move(params));
  co_return fail(OrvaneError::invalid_input("unsupported control method"));
}

}  // namespace

std::optional<std::string_view> entry_refusal(const ControlState& state, const ControlRequest& request) {
  // Tested before the version, so a wrong token gets the same code whatever version comes with it.
  // The constant-time comparison keeps the time taken from showing how much of a token matched.
  if (auth::is_blank(request.id) || !constant_time_eq(request.capability_token, state.config.capability_token))
    return kUnauthorized;
  if (request.protocol_version != kProtocolVersion) return kUnsupportedProtocolVersion;
  return std::nullopt;
}

runtime::Task<ControlResponse> dispatch_request_for_owner(std::shared_ptr<ControlState> state,
                                                          ControlRequest request, std::string owner) {
  if (auto refused = entry_refusal(*state, request)) co_return failure(std::move(request.id), *refused);

  // Params and owner are moved away, but id and method stay in `request` because the log and the
  // response still need them.
  auto outcome = co_await run_method(std::move(state), request.method, std::move(request.params), std::move(owner));
  if (outcome) co_return success(std::move(request.id), std::move(*outcome));
  const auto code = public_code(outcome.error());
  logging::warn(kTarget, "Agent 控制请求失败",
                {{"operation", "agent.control.request"},
                 {"method", request.method},
                 {"error_category", outcome.error().diagnostic_category()},
                 {"public_code", code}});
  co_return failure(std::move(request.id), code);
}

// Accepts an object whose `type` is the string oauth or api_key; its other members are not looked
// at.
Result<void> validate_credential(const Json& credential) {
  if (credential.is_object()) {
    auto type = credential.find("type");
    if (type != credential.end() && type->is_string() && (*type == "oauth" || *type == "api_key")) return {};
  }
  return fail(OrvaneError::validation("unsupported credential payload type"));
}

Result<void> validate_tool_route_params(const ToolRouteParams& params) {
  // One rule for the current prompt and the recent ones: not blank, and at most 4096 by
  // scalar_count.
  auto fits = [](const std::string& text) {
    return !auth::is_blank(text) && auth::scalar_count(text) <= kMaxRoutePromptChars;
  };
  bool valid = fits(params.prompt) && params.recent_user_prompts.size() <= kMaxRecentPrompts;
  std::size_t total = 0;
  for (const auto& recent : params.recent_user_prompts) {
    valid = valid && fits(recent);
    total += auth::scalar_count(recent);
  }
  // Four recent prompts of 4096 make 16384 and pass; a fifth makes 20480 and fails, although each
  // fits on its own.
  if (!valid || total > kMaxRecentPromptsChars) return fail(OrvaneError::validation("tool route context is invalid"));
  return {};
}

Result<void> validate_project_trust_prompt(const ProjectTrustUiPrompt& prompt) {
  std::error_code ec;
  const std::filesystem::path cwd(prompt.cwd);
  // With the error_code overload a path that cannot be examined counts as no directory, where the
  // other overload would throw.
  if (!cwd.is_absolute() || !std::filesystem::is_directory(cwd, ec))
    return fail(OrvaneError::validation("project trust cwd must be an existing absolute directory"));
  if (auth::is_blank(prompt.title) || prompt.title.size() > 16384)
    return fail(OrvaneError::validation("project trust title is invalid"));
  // These bounds apply whatever the UI method is, even to a field it does not use. They are
  // inclusive and in bytes: an option of 2048 passes, one of 2049 does not.
  bool within = prompt.options.size() <= 64 &&
                std::all_of(prompt.options.begin(), prompt.options.end(),
                            [](const auto& option) { return !auth::is_blank(option) && option.size() <= 2048; }) &&
                (!prompt.message || prompt.message->size() <= 32768) &&
                (!prompt.placeholder || prompt.placeholder->size() <= 4096);
  if (!within) return fail(OrvaneError::validation("project trust prompt exceeds its limits"));
  const auto& method = prompt.ui_method;
  // What each method needs beyond the title: input nothing, confirm a message, select at least one
  // option, notify either no type or one of the three. Other names fail.
  bool known = method == "input" || (method == "confirm" && prompt.message) ||
               (method == "select" && !prompt.options.empty()) ||
               (method == "notify" && (!prompt.notify_type || *prompt.notify_type == "info" ||
                                       *prompt.notify_type == "warning" || *prompt.notify_type == "error"));
  if (!known) return fail(OrvaneError::validation("project trust UI method is invalid"));
  return {};
}

}  // namespace orvane::agent_runtime::control_server

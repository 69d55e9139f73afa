/*
 * Answers the bridge's requests: dispatch splits the text, checks method and token, and route
 * hands the body to one handler by exact path. Handlers share the registry of running prompts, the
 * chosen modes and the event buffer in BridgeState. Registry and mode locks are taken in short
 * blocks and released before any call to the runtime, so state can change in between and is
 * checked again afterwards. A prompt therefore runs in a fixed order: reserve, load, bind, check
 * the reservation, run, register.
 */
#include "im_runtime/bridge/routes.hpp"

#include "chat/session.hpp"
#include "chat/sync/client.hpp"
#include "chat/text.hpp"
#include "config/config_service.hpp"
#include "im_runtime/bridge/framing.hpp"
#include "im_runtime/bridge/requests.hpp"
#include "llm/provider/service.hpp"
#include "runtime/timer.hpp"
#include "storage/engine.hpp"
#include "storage/query.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace orvane::im_runtime::bridge {

namespace {

using nlohmann::json;
using chat::ChatPermissionMode;
namespace product = agent_runtime::product;

constexpr std::string_view kLoadSql =
    "SELECT COUNT(*) FROM chat_sessions WHERE id = ?1 AND status = 'active' AND adapter_kind = ?2";
// The owner's bridge sessions only, so desktop chats never crowd them out.
constexpr std::string_view kListSql =
    "SELECT s.id, s.title, s.updated_at, p.root_path\n"
    "  FROM chat_sessions s\n"
    "  LEFT JOIN chat_projects p ON p.id = s.project_id\n"
    " WHERE s.status = 'active' AND s.adapter_kind = ?2 AND s.owner_user_id IS ?1\n"
    " ORDER BY s.updated_at DESC, s.rowid DESC\n"
    " LIMIT 100";

OrvaneError not_found() { return OrvaneError::invalid_input("not_found"); }
OrvaneError start_aborted() { return OrvaneError::validation("im_acp_session_start_aborted"); }

std::optional<std::string> owner_of(const BridgeState& state) {
  return chat::sync::current_owner_user_id(*state.services.config);
}

// IM sessions never run with full access: sensitive steps ask in the chat.
std::optional<ChatPermissionMode> mode_for(std::string_view mode_id) {
  if (mode_id == "plan") return ChatPermissionMode::AutoReview;
  // "full_access" is accepted but gives the same mode as "default". An unknown id gives nothing,
  // which session_set_mode refuses.
  if (mode_id == "default" || mode_id == "full_access") return ChatPermissionMode::Default;
  return std::nullopt;
}

Result<std::string> required_session(const std::optional<std::string>& session_id) {
  if (!session_id) return fail(OrvaneError::invalid_input("session_id_required"));
  if (auto valid = validate_session_id(*session_id); !valid) return fail(std::move(valid.error()));
  return *session_id;
}

runtime::Task<Result<json>> session_new(BridgeState& state, std::string_view body) {
  // Parsed only to refuse a malformed body; a session id given in it is ignored.
  if (auto parsed = parse_body<SessionRequest>(body); !parsed) co_return fail(std::move(parsed.error()));
  chat::session::NewSession fields{
      .adapter_kind = std::string(kAdapterKind), .owner = owner_of(state), .title = std::string(kSessionTitle)};
  auto created =
      co_await chat::session::create_session_with_project(state.services.storage->writer(), std::move(fields));
  if (!created) co_return fail(std::move(created.error()));
  {
    // The mode is stored before the answer hands the new id to the connector.
    auto guard = co_await state.modes_lock.write();
    state.modes.insert_or_assign(created->id, ChatPermissionMode::Default);
  }
  co_return session_result(created->id);
}

runtime::Task<Result<json>> session_list(BridgeState& state) {
  const auto owner = owner_of(state);
  // The order follows the numbers ?1 and ?2, not their place in the query. A missing owner is
  // bound as null, and because the query compares with IS, that lists the sessions without an
  // owner; "=" would match none.
  std::vector<json> params{owner ? json(*owner) : json(nullptr), json(std::string(kAdapterKind))};
  auto rows = co_await storage::query_rows(
      state.services.storage->pool(), kListSql, std::move(params), [](storage::sqlite::Statement& row) {
        // The root path is null when the left join finds no project. A null title or path is
        // replaced, so both keys still hold text.
        return json{{"sessionId", row.column_text(0)},
                    {"title", row.column_optional_text(1).value_or(std::string(kSessionTitle))},
                    {"updatedAt", util::to_rfc3339(chat::session::parse_sqlite_datetime(row.column_text(2)))},
                    {"cwd", row.column_optional_text(3).value_or(std::string())}};
      });
  if (!rows) co_return fail(std::move(rows.error()));
  co_return json{{"sessions", std::move(*rows)}};
}

runtime::Task<void> abort_reservation(BridgeState& state, const std::string& session_id,
                                      const std::string& reservation) {
  auto guard = co_await state.registry_lock.write();
  state.registry.abort_reservation(session_id, reservation);
}

// Prompt steps after the reservation; the caller drops it on failure.
runtime::Task<Result<json>> start_reserved_run(BridgeState& state, const std::string& session_id,
                                               const std::string& reservation, std::string prompt,
                                               const std::vector<std::string>& file_paths) {
  // Besides proving that the session exists, this adds a default mode if none is stored yet.
  if (auto loaded = co_await session_load(state, session_id); !loaded) co_return fail(std::move(loaded.error()));
  llm::provider::StringMap metadata;
  metadata.emplace("session_id", session_id);
  auto route = co_await state.services.providers->resolve_route_for_metadata(std::move(metadata));
  // The resolver's own error is dropped; the connector only learns that no model route is
  // available.
  if (!route) co_return fail(OrvaneError::config("im_acp_model_route_unavailable"));
  // Copied once and used for both the bind and the run, so a mode change arriving meanwhile cannot
  // split them; it counts from the next prompt.
  ChatPermissionMode mode = ChatPermissionMode::Default;
  {
    auto guard = co_await state.modes_lock.read();
    if (auto it = state.modes.find(session_id); it != state.modes.end()) mode = it->second;
  }
  // Checked before the bind, so a bad attachment fails without touching the runtime.
  auto files = validate_file_references(file_paths, state.services.attachments_dir);
  if (!files) co_return fail(std::move(files.error()));

  auto& runtime = *state.services.runtime;
  product::SessionBindRequest bind{session_id, *route, {}, mode, "zh-CN"};
  if (auto bound = co_await runtime.bind_session(std::move(bind)); !bound)
    co_return fail(map_runtime_error(std::move(bound.error())));
  {
    // abort-start may have removed the reservation while the steps above were suspended, and
    // another prompt may have reserved since. Comparing the reservation id catches both cases, and
    // no run is started for the aborted prompt.
    auto guard = co_await state.registry_lock.read();
    if (!state.registry.is_reserved(session_id, reservation)) co_return fail(start_aborted());
  }
  product::AgentRunRequest run{session_id,          std::move(prompt),   *route, {}, mode, util::new_uuid_v4(),
                               util::new_uuid_v4(), std::nullopt,       std::move(*files)};
  auto started = co_await runtime.run(std::move(run));
  if (!started) co_return fail(map_runtime_error(std::move(started.error())));
  RegistrationOutcome outcome;
  {
    // The reservation can also vanish while run is awaited. register_execution tests it again and
    // stores the id under one write lock, so no abort or settle can fall between the two.
    auto guard = co_await state.registry_lock.write();
    outcome = state.registry.register_execution(session_id, reservation, *started);
  }
  // The run has started but no entry refers to it, so session_cancel could not find it; it is
  // cancelled here. The result is ignored because the answer is the same either way.
  // AlreadySettled is no failure: the id is still returned, so the connector can fetch the run's
  // events.
  if (outcome == RegistrationOutcome::NotReserved) {
    (void)co_await runtime.cancel(*started);
    co_return fail(start_aborted());
  }
  co_return json{{"executionId", *started}};
}

runtime::Task<Result<json>> session_prompt(BridgeState& state, std::string_view body) {
  auto request = parse_body<SessionPromptRequest>(body);
  if (!request) co_return fail(std::move(request.error()));
  if (auto valid = validate_session_id(request->session_id); !valid) co_return fail(std::move(valid.error()));
  // A view into the request's own string. The limit applies to the trimmed text, in bytes.
  const std::string_view prompt = chat::trim(request->prompt);
  if (prompt.empty() || prompt.size() > kMaxPromptBytes)
    co_return fail(OrvaneError::invalid_input("im_acp_prompt_invalid"));
  // Tested before the reservation, so this refusal leaves nothing to undo.
  if (state.identity_window_open.load()) co_return fail(OrvaneError::validation("im_acp_identity_window_open"));
  // Unique for each prompt, so cleaning up after one cannot remove the reservation of a later one.
  const std::string reservation = "reservation:" + util::new_uuid_v4();
  {
    auto guard = co_await state.registry_lock.write();
    // Test and insert are one step under the write lock: of two prompts sent together for a
    // session, one gets busy.
    if (!state.registry.reserve(request->session_id, reservation))
      co_return fail(OrvaneError::validation("im_acp_session_busy"));
  }
  auto answer = co_await start_reserved_run(state, request->session_id, reservation, std::string(prompt),
                                            request->file_references);
  // Without this a failed start would keep the session busy. If abort-start has already removed
  // the entry, or a newer prompt holds it, the id does not match and nothing changes. After
  // success the entry stays until the run settles or is cancelled.
  if (!answer) co_await abort_reservation(state, request->session_id, reservation);
  co_return answer;
}

runtime::Task<Result<json>> session_cancel(BridgeState& state, std::string_view body) {
  auto request = parse_body<SessionCancelRequest>(body);
  if (!request) co_return fail(std::move(request.error()));
  if (auto valid = validate_session_id(request->session_id); !valid) co_return fail(std::move(valid.error()));
  std::optional<std::string> execution;
  {
    auto guard = co_await state.registry_lock.read();
    // The id is copied so the lock can go before the runtime is awaited.
    execution = state.registry.execution_id(request->session_id);
  }
  // Also the answer for a prompt that is still starting; session_abort_start deals with that one.
  if (!execution) co_return fail(OrvaneError::invalid_input("im_acp_no_active_run"));
  // When the cancel fails the entry stays, so the session remains busy until the run settles or a
  // later cancel succeeds.
  if (auto cancelled = co_await state.services.runtime->cancel(*execution); !cancelled)
    co_return fail(map_runtime_error(std::move(cancelled.error())));
  {
    auto guard = co_await state.registry_lock.write();
    // Removes the entry only if it still holds this execution. If "e1" settled during the cancel
    // and a new prompt registered "e2", the entry for "e2" stays.
    state.registry.release_execution(request->session_id, *execution);
  }
  co_return json{{"cancelled", true}, {"executionId", *execution}};
}

runtime::Task<Result<json>> session_set_mode(BridgeState& state, std::string_view body) {
  auto request = parse_body<SessionModeRequest>(body);
  if (!request) co_return fail(std::move(request.error()));
  // Validates the id too, so there is no separate check here.
  if (auto loaded = co_await session_load(state, request->session_id); !loaded)
    co_return fail(std::move(loaded.error()));
  auto mode = mode_for(request->mode_id);
  if (!mode) co_return fail(OrvaneError::invalid_input("im_acp_mode_unsupported"));
  {
    auto guard = co_await state.modes_lock.write();
    // A run already started keeps the mode it was given; the next prompt reads this one.
    state.modes.insert_or_assign(request->session_id, *mode);
  }
  // Repeats the id as requested, not the mode it was mapped to.
  co_return json{{"modeId", request->mode_id}};
}

runtime::Task<Result<json>> session_abort_start(BridgeState& state, std::string_view body) {
  auto request = parse_body<SessionCancelRequest>(body);
  if (!request) co_return fail(std::move(request.error()));
  if (auto valid = validate_session_id(request->session_id); !valid) co_return fail(std::move(valid.error()));
  bool aborted = false;
  {
    auto guard = co_await state.registry_lock.write();
    // Only the entry is removed here. The prompt request itself goes on until its next registry
    // check, then answers im_acp_session_start_aborted.
    aborted = state.registry.abort_pending(request->session_id);
  }
  std::size_t cancelled = 0;
  // Called after the entry is gone, so a start that goes on because of it already finds its
  // reservation missing. Without a pending start nothing is cancelled and the count is 0.
  if (aborted) cancelled = co_await state.services.runtime->cancel_pending_project_trust_requests(request->session_id);
  co_return json{{"aborted", aborted}, {"cancelledPermissions", cancelled}};
}

runtime::Task<Result<json>> poll_events(BridgeState& state, std::string_view body) {
  auto request = parse_body<EventsRequest>(body);
  if (!request) co_return fail(std::move(request.error()));
  if (auto valid = validate_session_id(request->session_id); !valid) co_return fail(std::move(valid.error()));
  // Subscribed before the scan: a push between the scan and the wait still wakes it.
  auto wake = state.notifier.subscribe();
  auto events = co_await state.events_after(request->session_id, request->execution_id, request->after);
  if (events.empty()) {
    (void)co_await runtime::with_timeout(wake.receive(), state.services.limits.poll_wait);
    // Scanned again after a wake and after a timeout alike. A wake may concern another session,
    // and there is just one wait, so the answer can hold no events before the full wait is over.
    events = co_await state.events_after(request->session_id, request->execution_id, request->after);
  }
  // Events come oldest first, so the last has the highest cursor: after 40, events 43 and 47 give
  // 47. With none the cursor stays at 40 and the next poll asks from the same place.
  const std::uint64_t cursor = events.empty() ? request->after : events.back().cursor;
  // Measured from the request's cursor, not the new one, and after the last scan, so events
  // dropped during the wait are reported too.
  const bool gap = co_await state.has_gap(request->session_id, request->execution_id, request->after);
  // Built by moves: a braced JSON list would copy every payload.
  json items = json::array();
  for (auto& event : events) {
    json item = json::object();
    item["cursor"] = event.cursor;
    item["source"] = std::move(event.source);
    item["payload"] = std::move(event.payload);
    items.push_back(std::move(item));
  }
  json answer = json::object();
  answer["cursor"] = cursor;
  answer["gap"] = gap;
  answer["events"] = std::move(items);
  co_return answer;
}

runtime::Task<Result<json>> permission_respond(BridgeState& state, std::string_view body) {
  auto request = parse_body<PermissionResponseRequest>(body);
  if (!request) co_return fail(std::move(request.error()));
  // Only prompts this bridge handed to the connector; never the desktop's own.
  auto session = co_await state.permission_session(request->id);
  if (!session) co_return fail(OrvaneError::invalid_input("im_acp_permission_not_found"));
  // The last two values are opposites: a refusal is sent as false and true. The text value is
  // passed on in both cases.
  product::ExtensionUiResponse response{request->id, request->value, request->allowed, !request->allowed};
  if (auto answered = co_await state.services.runtime->respond_extension_ui(std::move(response), *session); !answered)
    co_return fail(map_runtime_error(std::move(answered.error())));
  // Done only once the runtime has accepted the answer: after a failure the connector can try
  // again, after success a second answer is not found.
  co_await state.forget_permission(request->id);
  co_return json{{"accepted", true}};
}

runtime::Task<Result<json>> route(BridgeState& state, std::string_view path, std::string_view body) {
  // Paths are compared whole, so a query string or a trailing slash ends in not_found.
  if (path == "/v1/acp/events") co_return co_await poll_events(state, body);
  if (path == "/v1/acp/events/cursor") {
    auto request = parse_body<SessionRequest>(body);
    if (!request) co_return fail(std::move(request.error()));
    auto session = required_session(request->session_id);
    if (!session) co_return fail(std::move(session.error()));
    co_return latest_event_cursor(state, *session);
  }
  if (path == "/v1/acp/session/new") co_return co_await session_new(state, body);
  if (path == "/v1/acp/session/load") {
    auto request = parse_body<SessionRequest>(body);
    if (!request) co_return fail(std::move(request.error()));
    // Only presence is checked here, since session_load validates the id; the cursor route above
    // uses required_session for both.
    if (!request->session_id) co_return fail(OrvaneError::invalid_input("session_id_required"));
    co_return co_await session_load(state, std::move(*request->session_id));
  }
  if (path == "/v1/acp/session/list") co_return co_await session_list(state);
  if (path == "/v1/acp/session/prompt") co_return co_await session_prompt(state, body);
  if (path == "/v1/acp/session/cancel") co_return co_await session_cancel(state, body);
  if (path == "/v1/acp/session/set-mode") co_return co_await session_set_mode(state, body);
  if (path == "/v1/acp/session/abort-start") co_return co_await session_abort_start(state, body);
  if (path == "/v1/acp/permission/respond") co_return co_await permission_respond(state, body);
  co_return fail(not_found());
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The first two white-space-separated words of the request line.
std::pair<std::string_view, std::string_view> method_and_path(std::string_view head) {
  // The "\r" before the line break counts as white space, so it never becomes part of the path.
  std::string_view line = head.substr(0, head.find('\n'));
  std::string_view words[2];
  // A missing word stays empty: "POST" alone gives an empty path, which matches no route.
  for (auto& word : words) {
    while (!line.empty() && is_ascii_space(line.front())) line.remove_prefix(1);
    std::size_t end = 0;
    while (end < line.size() && !is_ascii_space(line[end])) ++end;
    word = line.substr(0, end);
    line.remove_prefix(end);
  }
  return {words[0], words[1]};
}

}  // namespace

json session_result(const std::string& session_id) {
  // The JSON library turns a braced list of pairs that begin with a string into an object, so each
  // mode is an object inside an explicit array. "full_access" is not offered here, though mode_for
  // accepts it.
  json modes = json::array({
      {{"id", "default"}, {"name", "默认"}, {"description", "使用桌面当前 Agent 配置；敏感操作仍在原聊天确认"}},
      {{"id", "plan"}, {"name", "计划"}, {"description", "先规划，不执行会修改电脑的操作"}},
  });
  return {{"sessionId", session_id}, {"modes", {{"currentModeId", "default"}, {"availableModes", std::move(modes)}}}};
}

Result<json> latest_event_cursor(const BridgeState& state, const std::string& session_id) {
  if (auto valid = validate_session_id(session_id); !valid) return fail(std::move(valid.error()));
  // One counter serves the whole bridge, so the id is checked for form but neither looked up nor
  // used in the result.
  return json{{"cursor", state.next_cursor.load(std::memory_order_acquire)}};
}

// The id is taken by value, so the coroutine keeps its own copy while it is suspended.
runtime::Task<Result<json>> session_load(BridgeState& state, std::string session_id) {
  if (auto valid = validate_session_id(session_id); !valid) co_return fail(std::move(valid.error()));
  std::vector<json> params{json(session_id), json(std::string(kAdapterKind))};
  auto count = co_await storage::query_count(state.services.storage->pool(), kLoadSql, std::move(params));
  if (!count) co_return fail(std::move(count.error()));
  if (*count == 0) co_return fail(OrvaneError::invalid_input("im_acp_session_not_found"));
  {
    auto guard = co_await state.modes_lock.write();
    // Keeps a mode chosen earlier. An assignment would reset it at each prompt, because
    // start_reserved_run loads the session first.
    state.modes.try_emplace(session_id, ChatPermissionMode::Default);
  }
  co_return session_result(session_id);
}

// The shared pointer keeps the state alive while a handler is suspended, for instance during a
// long poll.
runtime::Task<Result<json>> dispatch(std::string request, std::shared_ptr<BridgeState> state, std::string token) {
  // Replacing invalid bytes can change the length, so head and body are split from this text and
  // the declared Content-Length is not used again. Both are views into it, and it lives until the
  // awaited route returns.
  const std::string text = util::to_valid_utf8(request);
  const auto head_end = text.find("\r\n\r\n");
  if (head_end == std::string::npos) co_return fail(OrvaneError::invalid_input("invalid_http_request"));
  const std::string_view head = std::string_view(text).substr(0, head_end);
  const std::string_view body = std::string_view(text).substr(head_end + 4);
  const auto [method, path] = method_and_path(head);
  // A method other than POST gets not_found before the token is looked at; an unknown path gets it
  // only after the token has matched.
  if (method != "POST") co_return fail(not_found());
  if (auto authorized = authorize(head, token); !authorized) co_return fail(std::move(authorized.error()));
  co_return co_await route(*state, path, body);
}

}  // namespace orvane::im_runtime::bridge

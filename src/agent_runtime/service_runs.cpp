/*
 * Takes an agent run from its request to its settled row. `run` checks the request against the
 * session's binding, writes the starting rows, registers the run in the run map and only then
 * talks to the agent process, so a start that fails late has something to settle. Settlement is
 * `finalize_run`, which claims the run, writes the final rows, stores the summary in the map and
 * emits the settled event last. Run state lives in the database and the run map, and `cancel` and
 * the commands sent during a run look it up in the map first.
 */
#include "agent_runtime/service_runs.hpp"

#include "agent_runtime/service_agent_dialogs.hpp"
#include "agent_runtime/service_binding.hpp"
#include "agent_runtime/service_events.hpp"
#include "agent_runtime/service_projection.hpp"
#include "agent_runtime/service_run_map.hpp"
#include "chat/text.hpp"
#include "llm/provider/agent_credentials.hpp"
#include "platform/shell.hpp"
#include "runtime/heap.hpp"
#include "storage/engine.hpp"
#include "storage/write_actor.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace orvane::agent_runtime::service {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// `ordered_json` keeps insertion order, so both message rows of a run get the same text with
// ascending keys. `finalize_run` later overwrites the assistant row's metadata with a larger
// object that repeats these three keys.
std::string run_metadata(const std::string& execution_id) {
  ordered_json metadata;
  metadata["agentExecutionId"] = execution_id;
  metadata["runtime"] = "pi";
  metadata["runtimeVersion"] = product::kRuntimeVersion;
  return metadata.dump();
}

// `finalize_run` binds this one text twice, as the assistant message's `token_usage` and the run
// row's `usage_json`, so the two cannot differ.
std::string usage_text(const product::AgentUsageSummary& usage) { return product::to_json(usage).dump(); }

// The `agent_runs` table has its own words for an outcome, while summaries and events keep
// `completed`, `cancelled` and `failed`. A status not matched here is stored as `failed`.
std::string agent_runs_status(std::string_view status) {
  if (status == "completed") return "settled";
  if (status == "cancelled") return "aborted";
  return "failed";
}

// Gives the error category for a reason passed to `finalize_run`. The three ways a start can fail
// after registration share `runtime_protocol`; a reason not listed, such as `error`, yields none
// and leaves the fault to the settlement's fallback.
std::optional<std::string> category_of_stop_reason(const std::optional<std::string>& stop_reason) {
  if (!stop_reason) return std::nullopt;
  const auto& r = *stop_reason;
  if (r == "aborted") return std::string("cancelled");
  if (r == "unexpected_exit" || r == "forced_termination") return r;
  if (r == "prompt_rejected" || r == "thinking_level_failed" || r == "prompt_transport_failed")
    return std::string("runtime_protocol");
  return std::nullopt;
}

// The order of the tests is the precedence. A forced termination beats a requested cancel, so
// ("cancelled", "forced_termination") gives `failed`, while an `aborted` reason beats the
// requested status, so ("failed", "aborted") gives `cancelled`. `completed` is what remains when
// nothing above applies.
std::string final_status(const std::string& requested, const std::optional<std::string>& stop_reason) {
  const auto reason = stop_reason.value_or("");
  if (reason == "forced_termination") return "failed";
  if (requested == "cancelled" || reason == "aborted") return "cancelled";
  if (requested == "failed" || reason == "error") return "failed";
  return "completed";
}

// The account is optional, so a route without one matches only another route without one.
bool same_route(const llm::provider::ModelRoute& a, const llm::provider::ModelRoute& b) {
  return a.access_mode == b.access_mode && a.provider_id == b.provider_id && a.account_id == b.account_id &&
         a.model_id == b.model_id;
}

// A start that fails after registering its run settles it first; a failed
// settlement's error replaces the start's.
runtime::Task<Result<product::AgentRunSummary>> settle_failed_start(Runs& service,
                                                                    std::string execution_id, std::string stop_reason,
                                                                    OrvaneError error) {
  if (auto settled = co_await service.finalize_run(std::move(execution_id), "failed", std::move(stop_reason)); !settled)
    co_return fail(settled.error());
  // Also reached when `finalize_run` found nothing to claim, since that counts as success; the
  // caller still learns why the start failed.
  co_return fail(std::move(error));
}

}  // namespace

// Apart from the shared storage, the collaborators and `limits` are kept as references, so they
// must outlive this object and every coroutine started on it.
Runs::Runs(AppHandle app, std::shared_ptr<storage::StorageEngine> storage, supervisor::AgentRuntimeSupervisor& supervisor,
           Binding& binding, RunMap& run_map, EventPump& events, AgentDialogs& dialogs, const RunLimits& limits)
    : app_(app),
      storage_(std::move(storage)),
      supervisor_(supervisor),
      binding_(binding),
      run_map_(run_map),
      events_(events),
      dialogs_(dialogs),
      limits_(limits) {}

// The map's pass yields both the rows to refresh and the payloads for the page. The liveness
// events go out whether or not the lease write succeeded; the write's result is handed back after
// them.
runtime::Task<Result<void>> Runs::maintain_active_run_leases() {
  const auto now = util::now_rfc3339_offset();
  auto leases = co_await run_map_.lease_pass(limits_.settled_retention, now);
  auto written = co_await exec_transaction(*storage_, active_run_lease_statements(leases.pairs));
  for (const auto& payload : leases.payloads) app_.shell.emit(kLivenessEvent, payload);
  co_return written;
}

runtime::Task<std::uint32_t> Runs::active_run_count() { return run_map_.active_count(); }

runtime::Task<std::set<std::string>> Runs::sessions_with_active_runs() { return run_map_.busy_sessions(); }

runtime::Task<Result<void>> Runs::pump_events(std::shared_ptr<void> owner, supervisor::PiProcessKey key) {
  // The aliasing constructor makes a pointer to `events_` that shares ownership of `owner`. The
  // pump thereby keeps the owner alive while it runs, which is only enough if `owner` in turn
  // keeps `events_` alive.
  return EventPump::launch(std::shared_ptr<EventPump>(std::move(owner), &events_), std::move(key));
}

std::shared_ptr<control_server::ProjectTrustControlBackend> Runs::project_trust_control(std::string chat_session_id) {
  return dialogs_.project_trust_control(std::move(chat_session_id));
}

// A client id that names a message of another session, or of the other role,
// would make the run write its reply into a row that is not its own.
runtime::Task<Result<void>> Runs::check_client_message_ids(const product::AgentRunRequest& request) {
  const auto refuse = [] { return fail(OrvaneError::validation("client message id is already used by another message")); };
  // The query below cannot catch this when the id is new. Both inserts of `persist_run_start`
  // would then aim at one row, the second would be ignored, and the run would have no assistant
  // row to settle into.
  if (request.client_user_message_id == request.client_assistant_message_id) co_return refuse();
  // Declared before the statement, so the statement is destroyed first and never outlives its
  // connection lease.
  auto lease = co_await storage_->pool().acquire();
  if (!lease) co_return fail(lease.error());
  // A row that already has the right session and role is no conflict, so a resent request passes
  // and its row is reused. `IS NOT` also counts a NULL session as different, where `<>` would give
  // NULL and let the row through.
  auto row = lease->connection().prepare(
      "SELECT 1 FROM chat_messages WHERE (id = ? AND (session_id IS NOT ? OR role <> 'user')) "
      "OR (id = ? AND (session_id IS NOT ? OR role <> 'assistant')) LIMIT 1");
  if (!row) co_return fail(row.error());
  // SQLite numbers its parameters from 1. The list follows the placeholders in order, so the
  // session id stands at both 2 and 4.
  int index = 1;
  for (const auto* text : {&request.client_user_message_id, &request.session_id, &request.client_assistant_message_id,
                           &request.session_id}) {
    if (auto bound = row->bind_text(index++, *text); !bound) co_return fail(bound.error());
  }
  auto found = row->step();
  if (!found) co_return fail(found.error());
  if (*found) co_return refuse();
  co_return Result<void>{};
}

// Expects `check_client_message_ids` to have passed, because the two message inserts skip an
// existing id without an error. All five statements go into one transaction, so a failure leaves
// no half-started run behind.
runtime::Task<Result<void>> Runs::persist_run_start(const product::AgentRunRequest& request,
                                                    const RuntimeBinding& binding,
                                                    const std::string& execution_id) {
  const auto metadata = run_metadata(execution_id);
  const auto& route = request.model_route;
  std::vector<Statement> statements;
  statements.push_back({"INSERT OR IGNORE INTO chat_messages (id, session_id, role, content, tool_calls, message_kind, "
                        "metadata, agent_session_id, created_at) VALUES (?, ?, 'user', ?, NULL, 'normal', ?, ?, "
                        "datetime('now'))",
                        {request.client_user_message_id, request.session_id, request.prompt, metadata,
                         binding.agent_session_id}});
  // The reply row starts empty, and `finalize_run` fills it with an UPDATE, so it has to exist
  // before the run can settle.
  statements.push_back({"INSERT OR IGNORE INTO chat_messages (id, session_id, role, content, tool_calls, message_kind, "
                        "metadata, agent_session_id, created_at) VALUES (?, ?, 'assistant', '', NULL, 'normal', ?, ?, "
                        "datetime('now'))",
                        {request.client_assistant_message_id, request.session_id, metadata, binding.agent_session_id}});
  // A plain INSERT, unlike the message rows: a clash here is an error and not a reuse. The
  // provider id is stored in its canonical form, which may differ from the text in the request.
  statements.push_back(
      {"INSERT INTO agent_runs (id, agent_session_id, user_message_id, assistant_message_id, provider_id, account_id, "
       "model_id, status, resource_snapshot_hash, started_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, "
       "'running', ?, datetime('now'), datetime('now'), datetime('now'))",
       {execution_id, binding.agent_session_id, request.client_user_message_id, request.client_assistant_message_id,
        llm::provider::canonical_pi_provider_id(route.provider_id),
        route.account_id ? json(*route.account_id) : json(nullptr), route.model_id, binding.binding.snapshot_sha256}});
  statements.push_back({"UPDATE agent_sessions SET status = 'busy', updated_at = datetime('now') WHERE id = ?",
                        {binding.agent_session_id}});
  // Recounted from the rows and not incremented, and placed after the inserts. A session with 4
  // messages goes to 6, but stays at 4 when both ids were there already.
  statements.push_back({"UPDATE chat_sessions SET status = 'active', message_count = (SELECT COUNT(*) FROM "
                        "chat_messages WHERE session_id = ?), last_active_at = datetime('now'), updated_at = "
                        "datetime('now') WHERE id = ?",
                        {request.session_id, request.session_id}});
  co_return co_await exec_transaction(*storage_, std::move(statements));
}

runtime::Task<Result<product::AgentRunSummary>> Runs::run(product::AgentRunRequest request) {
  if (chat::trim(request.prompt).empty()) co_return fail(OrvaneError::invalid_input("agent prompt must not be empty"));
  // Held until this coroutine ends, agent answers included. It makes the active-run check and the
  // later `track` one step for the session; without it two requests could both find no run and
  // both start. `mutex` is declared first so that it outlives `held`.
  auto mutex = co_await binding_.session_lock(request.session_id);
  auto held = co_await mutex->lock();

  if (co_await run_map_.active_for_session(request.session_id)) co_return fail(OrvaneError::agent_already_running());
  auto binding = co_await binding_.require_binding(request.session_id);
  if (!binding) co_return fail(binding.error());
  // The agent process was set up from the binding, so a request that asks for something else is
  // refused here and not silently run with the bound settings.
  if (!same_route(binding->binding.model_route, request.model_route) ||
      binding->preferred_plugin_ids != request.preferred_plugin_ids ||
      binding->permission_mode != request.permission_mode)
    co_return fail(OrvaneError::validation("agent run route or plugin snapshot differs from its binding"));
  // The level, the file references and the message ids are all checked before the first write, so
  // a bad request leaves neither rows nor a tracked run.
  std::optional<std::string> level;
  if (request.thinking_level) {
    auto normalized = normalize_thinking_level(*request.thinking_level);
    if (!normalized) co_return fail(normalized.error());
    level = std::move(*normalized);
  }
  // Only the agent gets this expanded text; the user's message row stores `request.prompt` as it
  // was sent.
  auto prompt_text = prompt_with_file_references(request.prompt, request.file_references);
  if (!prompt_text) co_return fail(prompt_text.error());
  if (auto ids = co_await check_client_message_ids(request); !ids) co_return fail(ids.error());

  // One id ties everything together: the run row's key, the key in the run map, the messages'
  // metadata and the prompt command's id.
  const auto execution_id = util::new_uuid_v4();
  product::AgentRunSummary summary;
  summary.execution_id = execution_id;
  summary.session_id = request.session_id;
  summary.runtime_session_id = binding->binding.runtime_session_id;
  summary.snapshot_id = binding->binding.snapshot_id;
  summary.status = "running";
  summary.started_at = util::now_rfc3339_offset();

  // Comes before `track`, so a failed write can return at once with no run in the map to settle.
  if (auto written = co_await persist_run_start(request, *binding, execution_id); !written)
    co_return fail(written.error());
  TrackedRun tracked;
  tracked.summary = summary;
  tracked.process_key = binding->process_key;
  tracked.agent_session_id = binding->agent_session_id;
  tracked.user_message_id = request.client_user_message_id;
  tracked.assistant_message_id = request.client_assistant_message_id;
  tracked.liveness = RunLiveness::create(summary.started_at);
  // The duration is taken from the steady clock, so a change of the wall clock during the run
  // cannot distort it; `started_at` is only for display and storage.
  tracked.started = std::chrono::steady_clock::now();
  // Must precede the first request below, because `settle_failed_start` can only settle a run that
  // the map knows.
  co_await run_map_.track(execution_id, std::move(tracked));
  co_await binding_.touch_binding(request.session_id);

  // Sent ahead of the prompt so that the level is in force for this run. With no level in the
  // request, the agent keeps its current one.
  if (level) {
    json params = {{"level", *level}};
    auto answer =
        co_await binding_.request_official(binding->process_key, "set_thinking_level", std::move(params), std::nullopt);
    // Folds a failed request and a refusal by the agent into one result, so both settle with the
    // same stop reason.
    Result<void> accepted = answer ? ensure_rpc_success(*answer) : Result<void>(fail(answer.error()));
    if (!accepted) co_return co_await settle_failed_start(*this, execution_id, "thinking_level_failed", accepted.error());
  }
  auto command = rpc::PiRpcCommand::prompt("prompt-" + execution_id, std::move(*prompt_text));
  auto answer = co_await supervisor_.request_rpc(binding->process_key, std::move(command), execution_id, limits_.rpc);
  // A transport failure passes its own error on, while a refused prompt is reported as the general
  // start failure; the stop reason stored with the run keeps the two apart.
  if (!answer) co_return co_await settle_failed_start(*this, execution_id, "prompt_transport_failed", answer.error());
  if (!ensure_rpc_success(*answer))
    co_return co_await settle_failed_start(*this, execution_id, "prompt_rejected", OrvaneError::agent_start_failed());
  // The local copy, so the caller sees `running` even if the run has moved on since.
  co_return summary;
}

runtime::Task<Result<void>> Runs::finalize_run(std::string execution_id, std::string requested_status,
                                               std::optional<std::string> given_stop_reason) {
  // The claim lets one caller through. A call that gets nothing reports success and writes
  // nothing, so a cancel that meets another settlement does no harm.
  auto claimed = co_await run_map_.claim_settlement(execution_id);
  if (!claimed) co_return Result<void>{};
  TrackedRun run = std::move(*claimed);
  // The two lines rank their sources differently: the caller's stop reason beats the recorded one,
  // but a recorded category beats the derived one. The category is derived from the caller's
  // reason alone, so `prompt_rejected` on a run without a category gives `runtime_protocol`.
  auto stop_reason = given_stop_reason ? given_stop_reason : run.stop_reason;
  auto category = run.error_category ? run.error_category : category_of_stop_reason(given_stop_reason);
  const auto status = final_status(requested_status, stop_reason);
  const auto settled_at = util::now_rfc3339_offset();
  auto& summary = run.summary;
  summary.status = status;
  summary.settled_at = settled_at;
  summary.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - run.started).count());
  summary.stop_reason = stop_reason;
  summary.fault = std::nullopt;
  if (status == "failed") {
    // A failed run always carries a fault: when the category has no fault of its own, or there is
    // no category, the general code fills in.
    summary.fault = fault_for_error_category(category);
    if (!summary.fault) summary.fault = orvane::contracts::desktop_fault::ClientFaultV1::make(
        orvane::contracts::desktop_fault::DesktopErrorCode::Llm2202);
  }
  ordered_json metadata;  // keys in ascending order
  metadata["agentExecutionId"] = execution_id;
  // Taken only now because the summary's status, duration, reason and fault have to be final
  // before it is serialized.
  metadata["agentRunSummary"] = product::to_json(summary);
  metadata["durationMs"] = *summary.duration_ms;
  metadata["fault"] = summary.fault ? ordered_json(*summary.fault) : ordered_json(nullptr);
  metadata["runtime"] = "pi";
  metadata["runtimeVersion"] = product::kRuntimeVersion;
  const json usage = summary.usage ? json(usage_text(*summary.usage)) : json(nullptr);
  const json nullable_reason = stop_reason ? json(*stop_reason) : json(nullptr);
  const json nullable_category = category ? json(*category) : json(nullptr);

  std::vector<Statement> statements;
  // The session and role in the condition keep the reply from landing in any row but this run's
  // assistant message.
  statements.push_back({"UPDATE chat_messages SET content = ?, metadata = ?, token_usage = ? WHERE id = ? AND "
                        "session_id = ? AND role = 'assistant'",
                        {run.final_text, metadata.dump(), usage, run.assistant_message_id, summary.session_id}});
  statements.push_back({"UPDATE agent_runs SET status = ?, stop_reason = ?, error_category = ?, usage_json = ?, "
                        "duration_ms = ?, completed_at = datetime('now'), updated_at = datetime('now') WHERE id = ?",
                        {agent_runs_status(status), nullable_reason, nullable_category, usage, *summary.duration_ms,
                         execution_id}});
  // Set for every outcome, failures included, to undo the `busy` written at the start.
  statements.push_back({"UPDATE agent_sessions SET status = 'ready', updated_at = datetime('now') WHERE id = ?",
                        {run.agent_session_id}});
  statements.push_back({"UPDATE chat_sessions SET updated_at = datetime('now') WHERE id = ?", {summary.session_id}});
  if (auto written = co_await exec_transaction(*storage_, std::move(statements)); !written) {
    // Gives the claim back; otherwise the run would stay claimed and a later call could not settle
    // it.
    co_await run_map_.release_settlement(execution_id);
    co_return fail(written.error());
  }

  co_await binding_.touch_binding(summary.session_id);
  // `summary` refers into `run`, which is moved away here. The next assignment refills it from the
  // stored copy, and it must not be read in between.
  auto stored = co_await run_map_.store_settled(execution_id, std::move(run));
  summary = std::move(stored.first);
  const std::uint64_t sequence = stored.second;
  ordered_json event;
  event["kind"] = "settled";
  event["sourceType"] = "agent_settled";
  event["status"] = summary.status;
  event["summary"] = product::to_json(summary);
  ordered_json payload;
  // The same timestamp as the summary's `settled_at`, so the event and its summary agree.
  payload["emittedAt"] = settled_at;
  payload["event"] = std::move(event);
  payload["eventId"] = util::new_uuid_v4();
  payload["executionId"] = execution_id;
  payload["requestId"] = execution_id;
  payload["sequence"] = sequence;
  payload["sessionId"] = summary.session_id;
  payload["version"] = kPageEventVersion;
  // Emitted after the commit and the map update, so a listener that reads either on this event
  // finds the final state.
  emit_product_event(std::move(payload));
  // The run's stream, tool answers and transcript are freed by now.
  runtime::heap::give_back();
  co_return Result<void>{};
}

void Runs::emit_product_event(ordered_json payload) {
  // The broadcast copy has to be made first, since the next line moves the payload away. Without
  // receivers the conversion is skipped.
  if (product_events_.has_receivers()) product_events_.send(json(payload));
  app_.shell.emit(kAgentEvent, std::move(payload));
}

void Runs::emit_page_event(std::string_view payload_text) {
  // Parsed only for receivers, and `json::parse` throws on malformed text, so the caller must pass
  // valid JSON. The shell gets the text unchanged.
  if (product_events_.has_receivers()) product_events_.send(json::parse(payload_text));
  app_.shell.emit_text(kAgentEvent, payload_text);
}

runtime::Task<Result<product::AgentRunSummary>> Runs::cancel(std::string execution_id) {
  auto claim = co_await run_map_.claim_cancel(execution_id);
  if (!claim) co_return fail(claim.error());
  // Without the claim no abort is sent; the answer is the summary as the map returned it.
  if (!claim->claimed) co_return std::move(claim->run.summary);
  const TrackedRun& run = claim->run;
  auto aborted =
      co_await supervisor_.abort_with_grace(run.process_key, "abort-" + util::new_uuid_v4(), limits_.abort_grace);
  if (!aborted) {
    // The run still settles, so the page is not left with a run that never
    // ends: killed by the failed abort, or gone before it.
    const bool was_gone = !co_await supervisor_.process(run.process_key);
    // Both reasons settle as `failed` and serve as their own category. The abort's error is still
    // returned afterwards, so the caller learns that the cancel itself failed.
    auto settled = co_await finalize_run(execution_id, "failed", was_gone ? "unexpected_exit" : "forced_termination");
    if (!settled) co_return fail(settled.error());
    co_return fail(aborted.error());
  }
  // The abort's value tells a clean stop from a kill. On false the reason is `forced_termination`,
  // and `final_status` then turns the requested `cancelled` into `failed`.
  auto settled = co_await finalize_run(execution_id, "cancelled", *aborted ? "aborted" : "forced_termination");
  if (!settled) co_return fail(settled.error());
  // `finalize_run` returns no summary and may have found the run claimed by another settlement, so
  // the outcome is read from the map.
  auto after = co_await run_map_.find(execution_id);
  if (!after) co_return fail(OrvaneError::internal("agent run projection disappeared"));
  co_return after->summary;
}

// Gives a snapshot: the run can still settle between this lookup and the agent's answer to the
// command that follows.
runtime::Task<Result<TrackedRun>> Runs::known_run(const std::string& execution_id) {
  auto run = co_await run_map_.find(execution_id);
  if (!run) co_return fail(OrvaneError::invalid_input("agent run does not exist"));
  // A settled run's process may already work for a newer run; pointing the
  // process back at the old one would strand the newer run's events.
  if (!is_tracked_active(*run))
    co_return fail(OrvaneError::invalid_input("agent run has already settled"));
  co_return std::move(*run);
}

runtime::Task<Result<void>> Runs::queue_message(product::AgentQueueMessageRequest request,
                                                std::string command) {
  if (chat::trim(request.message).empty())
    co_return fail(OrvaneError::invalid_input("queued agent message must not be empty"));
  auto run = co_await known_run(request.execution_id);
  if (!run) co_return fail(run.error());
  // Trimming served only the emptiness check; the message goes out with its whitespace.
  json params = {{"message", request.message}};
  auto answer = co_await binding_.request_official(run->process_key, std::move(command), std::move(params),
                                                   request.execution_id);
  if (!answer) co_return fail(answer.error());
  co_return ensure_rpc_success(*answer);
}

// Works on the session's binding and needs no active run, so no execution id goes with the
// request. Absent instructions are sent as an explicit null.
runtime::Task<Result<void>> Runs::compact(product::AgentCompactionRequest request) {
  auto binding = co_await binding_.require_binding(request.session_id);
  if (!binding) co_return fail(binding.error());
  json params = {{"customInstructions", request.instructions ? json(*request.instructions) : json(nullptr)}};
  auto answer = co_await binding_.request_official(binding->process_key, "compact", std::move(params), std::nullopt);
  if (!answer) co_return fail(answer.error());
  co_return ensure_rpc_success(*answer);
}

// Passes the execution id along, as `queue_message` does, because the command concerns one run and
// not the whole session.
runtime::Task<Result<void>> Runs::abort_retry(std::string execution_id) {
  auto run = co_await known_run(execution_id);
  if (!run) co_return fail(run.error());
  auto answer = co_await binding_.request_official(run->process_key, "abort_retry", json::object(), execution_id);
  if (!answer) co_return fail(answer.error());
  co_return ensure_rpc_success(*answer);
}

}  // namespace orvane::agent_runtime::service

// The event pump of a bound agent process and the projection of each of its
// envelopes onto the run map, the database and the page. One pump per
// process handles its envelopes strictly in order, from the process's own
// event feed rather than its lossy broadcast, so a slow database write never
// costs a lifecycle event; under a long backlog only streaming deltas are
// skipped, with a warning. An envelope's rows are written behind it: queued
// in order on the write actor, which commits what queued meanwhile as one
// transaction, while the envelope goes on to the page. The settlement alone
// waits for its write, and with it for every row queued before, so a page
// that sees a run settled reads its rows; a crash before that leaves the run
// "running" for the stale-lease pass to settle. When the feed ends, the
// process's runs fail and the process, its binding and its control server go.
#include "agent_runtime/service_binding.hpp"
#include "agent_runtime/service_runs.hpp"
#include "agent_runtime/service_projection.hpp"
#include "chat/text.hpp"
#include "logging/logger.hpp"
#include "platform/shell.hpp"
#include "storage/engine.hpp"
#include "storage/write_actor.hpp"

namespace orvane::agent_runtime::service {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using event::AgentEventEnvelope;

constexpr std::string_view kExtensionUiEvent = "agent:extension-ui-request";

std::string event_type_of(const json& payload) {
  if (payload.is_object())
    if (auto type = payload.find("type"); type != payload.end() && type->is_string()) return type->get<std::string>();
  return {};
}

bool is_interactive(const json& method) {
  return method == "select" || method == "confirm" || method == "input" || method == "editor";
}

template <typename Json>
const std::string* string_at(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? &it->template get_ref<const std::string&>() : nullptr;
}

void update_run_counters(TrackedRun& run, const StreamedDelta& delta) {
  if (delta.delta_type == "text_delta") run.final_text += delta.text;
  if (delta.delta_type == "thinking_delta" && !delta.text.empty()) ++run.thinking_delta_count;
}

void update_run_counters(TrackedRun& run, std::string_view event_type, const ordered_json& product) {
  auto& summary = run.summary;
  if (event_type == "message_end") {
    ++summary.message_count;
    const auto* role = string_at(product, "role");
    const auto* text = string_at(product, "text");
    if (role && *role == "assistant" && text && !text->empty()) run.final_text = *text;
  } else if (event_type == "tool_execution_start") {
    ++summary.tool_call_count;
  } else if (event_type == "compaction_start") {
    ++summary.compaction_count;
  } else if (event_type == "auto_retry_start" || event_type == "summarization_retry_scheduled") {
    ++summary.retry_count;
  }
  const auto* kind = string_at(product, "kind");
  const auto* phase = string_at(product, "phase");
  if (kind && *kind == "plan" && phase) run.plan_state = *phase;
}

}  // namespace

runtime::Task<Result<void>> Runs::launch_event_pump(std::shared_ptr<Runs> self,
                                                                   supervisor::PiProcessKey key) {
  auto process = co_await self->supervisor_.process(key);
  if (!process) co_return fail(process.error());
  // A process has one pump: a second launch leaves the first one serving.
  auto feed = (*process)->attach_event_feed();
  if (!feed) co_return Result<void>{};
  auto& rt = self->app_.runtime;
  rt.spawn(event_pump(std::move(self), std::move(key), *process, std::move(feed)));
  co_return Result<void>{};
}

runtime::Task<void> Runs::event_pump(std::shared_ptr<Runs> self,
                                                    supervisor::PiProcessKey key,
                                                    std::weak_ptr<supervisor::SupervisedProcess> process,
                                                    std::shared_ptr<supervisor::EventFeed> feed) {
  while (auto envelope = co_await feed->channel.receive()) {
    feed->queued.fetch_sub(1);
    auto handled = co_await self->handle_host_event(key, std::move(*envelope));
    if (!handled) {
      logging::warn(kServiceLogTarget, "Pi event projection failed",
                    {{"operation", "agent.runtime.event_projection"},
                     {"error_category", handled.error().diagnostic_category()}});
    }
  }
  co_await self->fail_active_runs_for_key(key);
  co_await self->binding_.forget_ended_process(key, std::move(process));
}

runtime::Task<void> Runs::fail_active_runs_for_key(supervisor::PiProcessKey key) {
  std::vector<std::string> ids;
  {
    auto guard = co_await runs_lock_.read();
    for (const auto& [id, run] : runs_) {
      const auto& status = run.summary.status;
      if (run.process_key == key && (status == "running" || status == "queued")) ids.push_back(id);
    }
  }
  for (auto& id : ids) {
    auto settled = co_await finalize_run(std::move(id), "failed", "unexpected_exit");
    if (!settled) {
      logging::warn(kServiceLogTarget, "Pi process exit projection failed",
                    {{"operation", "agent.runtime.unexpected_exit"},
                     {"error_category", settled.error().diagnostic_category()}});
    }
  }
}

void Runs::emit_page_event(std::string_view payload_text) {
  if (product_events_.has_receivers()) product_events_.send(json::parse(payload_text));
  app_.shell.emit_text(kAgentEvent, payload_text);
}

void Runs::emit_extension_ui_request(json request) {
  extension_ui_events_.send(request);
  app_.shell.emit(kExtensionUiEvent, ordered_json(request));
}

runtime::Task<void> Runs::entry_statements(const std::string& run_id, const json& payload,
                                                         std::vector<Statement>& statements) {
  const json entry = payload.is_object() ? payload.value("entry", json()) : json();
  const auto* entry_id = string_at(entry, "id");
  if (!entry_id) co_return;
  const json::json_pointer direct("/message/role"), nested("/data/message/role");
  json role = entry.is_object() && entry.contains(direct) ? entry.at(direct)
              : entry.is_object() && entry.contains(nested) ? entry.at(nested)
                                                           : json();
  std::string agent_session_id, message_id;
  {
    auto guard = co_await runs_lock_.read();
    auto it = runs_.find(run_id);
    if (it == runs_.end()) co_return;
    agent_session_id = it->second.agent_session_id;
    if (role == "user") message_id = it->second.user_message_id;
    if (role == "assistant") message_id = it->second.assistant_message_id;
  }
  statements.push_back({"UPDATE agent_sessions SET current_leaf_entry_id = ?, projection_cursor = projection_cursor + "
                        "1, updated_at = datetime('now') WHERE id = ?",
                        {*entry_id, agent_session_id}});
  if (role == "user" || role == "assistant") {
    statements.push_back({"UPDATE chat_messages SET agent_entry_id = ?, agent_session_id = ? WHERE id = ?",
                          {*entry_id, agent_session_id, message_id}});
  }
}

runtime::Task<Result<void>> Runs::handle_host_event(const supervisor::PiProcessKey& key,
                                                    AgentEventEnvelope envelope) {
  auto type = event_type_of(envelope.payload);
  // Text deltas are most events: their path keeps a small coroutine frame,
  // which the runtime's frame cache can reuse; every other event has rows.
  if (type != "message_update") {
    auto recording = handle_recorded_event(key, std::move(envelope), std::move(type));
    co_return co_await std::move(recording);
  }
  // A streaming delta has no rows: the run is visited once, and the page is
  // told unless the run has settled, in text written straight from the frame.
  const auto streamed = streamed_delta(envelope.payload);
  {
    auto guard = co_await runs_lock_.write();
    auto it = runs_.find(envelope.run_id);
    if (it != runs_.end() && is_tracked_active(it->second)) {
      it->second.liveness.observe(type, envelope.payload, envelope.emitted_at);
      it->second.last_event_sequence = std::max(it->second.last_event_sequence, envelope.sequence);
      if (streamed) update_run_counters(it->second, *streamed);
    } else if (it != runs_.end()) {
      co_return Result<void>{};
    }
  }
  if (streamed) emit_page_event(page_event_text(envelope, *streamed));
  co_return Result<void>{};
}

runtime::Task<Result<void>> Runs::handle_recorded_event(const supervisor::PiProcessKey& key,
                                                        AgentEventEnvelope envelope, std::string type) {
  const auto& run_id = envelope.run_id;
  const json& payload = envelope.payload;
  {
    auto guard = co_await runs_lock_.write();
    if (auto it = runs_.find(run_id); it != runs_.end() && is_tracked_active(it->second)) {
      it->second.liveness.observe(type, payload, envelope.emitted_at);
      it->second.last_event_sequence = std::max(it->second.last_event_sequence, envelope.sequence);
    }
  }
  // One write per envelope, sent behind it.
  std::vector<Statement> statements;
  if (!chat::trim(run_id).empty()) {
    statements.push_back({"UPDATE agent_runs SET first_event_sequence = COALESCE(first_event_sequence, ?), "
                          "last_event_sequence = MAX(IFNULL(last_event_sequence, 0), ?), "
                          "updated_at = datetime('now') WHERE id = ?",
                          {envelope.sequence, envelope.sequence, run_id}});
  }
  if (type == "entry_appended") co_await entry_statements(run_id, payload, statements);
  if (!statements.empty()) {
    namespace wa = storage::write_actor;
    auto sent = co_await wa::send_behind(storage_->writer(), [&](wa::Done reply) -> wa::WriteOp {
      return wa::ExecTransaction{std::move(statements), std::move(reply)};
    });
    if (!sent) co_return fail(sent.error());
  }
  // The few events that change the run's record or answer the agent have
  // coroutines of their own, so this frame, taken by every other event, stays small.
  if (type == "agent_settled" || type == "extension_ui_request")
    co_return co_await handle_control_event(key, std::move(envelope), type);
  if (type == "message_end" || type == "agent_end") co_await record_reply(run_id, type, payload);

  std::optional<std::string> runtime_session_id;
  if (type == "agent_start" || type == "agent_end") {
    auto guard = co_await runs_lock_.read();
    if (auto it = runs_.find(run_id); it != runs_.end()) runtime_session_id = it->second.summary.runtime_session_id;
  }
  auto product = project_event(type, payload, runtime_session_id);
  if (!product) co_return Result<void>{};
  {
    auto guard = co_await runs_lock_.write();
    auto it = runs_.find(run_id);
    // The page has had the run's settlement: the rest of a stopped reply,
    // still queued here, would make it look as if the run went on.
    if (it != runs_.end() && !is_tracked_active(it->second)) co_return Result<void>{};
    if (it != runs_.end()) update_run_counters(it->second, type, *product);
  }
  emit_page_event(page_event_text(envelope, *product));
  co_return Result<void>{};
}

runtime::Task<void> Runs::record_reply(const std::string& run_id, const std::string& type, const json& payload) {
  if (type == "message_end") {
    const json message = payload.value("message", json());
    const auto* role = string_at(message, "role");
    if (auto usage = agent_usage_from_message(message); role && *role == "assistant" && usage) {
      auto guard = co_await runs_lock_.write();
      if (auto it = runs_.find(run_id); it != runs_.end() && is_tracked_active(it->second)) {
        auto& total = it->second.summary.usage;
        if (!total) total = product::AgentUsageSummary{};
        add_usage(*total, *usage);
      }
    }
    co_return;
  }
  const json messages = payload.value("messages", json());
  if (!messages.is_array()) co_return;
  auto last = std::find_if(messages.rbegin(), messages.rend(), [](const json& m) {
    const auto* role = string_at(m, "role");
    return role && *role == "assistant";
  });
  if (last == messages.rend()) co_return;
  auto text = message_text(*last);
  const auto* stop = string_at(*last, "stopReason");
  const auto* error = string_at(*last, "errorMessage");
  auto guard = co_await runs_lock_.write();
  if (auto it = runs_.find(run_id); it != runs_.end() && is_tracked_active(it->second)) {
    if (!text.empty()) it->second.final_text = std::move(text);
    it->second.stop_reason = stop ? std::optional<std::string>(*stop) : std::nullopt;
    it->second.error_category = error ? std::optional<std::string>(classify_agent_error_message(*error)) : std::nullopt;
  }
}

runtime::Task<Result<void>> Runs::handle_control_event(const supervisor::PiProcessKey& key,
                                                       AgentEventEnvelope envelope, const std::string& type) {
  const auto& run_id = envelope.run_id;
  const json& payload = envelope.payload;
  if (type == "agent_settled") {
    bool planning = false;
    {
      auto guard = co_await runs_lock_.read();
      if (auto it = runs_.find(run_id); it != runs_.end())
        planning = it->second.plan_state == "planning" || it->second.plan_state == "executing";
    }
    if (planning) co_return Result<void>{};
    co_return co_await finalize_run(run_id, "completed", std::nullopt);
  }
  const auto* id = string_at(payload, "id");
  if (!id) co_return fail(OrvaneError::validation("extension UI request has no id"));
  json request = payload.is_object() ? payload : json::object();
  request["version"] = "agent.extension_ui.v1";
  request["executionId"] = run_id;
  request["sessionId"] = envelope.session_id;
  request["extensionId"] = "pi-extension";
  if (request.value("method", json()) == "set_editor_text") request["method"] = "setEditorText";
  if (is_interactive(request.value("method", json()))) {
    PendingExtensionUi pending{key, std::nullopt, std::nullopt};
    const auto *call = string_at(request, "callId"), *capability = string_at(request, "capabilityId"),
               *schema = string_at(request, "schemaHash"), *context = string_at(request, "contextId");
    if (request["method"] == "confirm" && call && capability && schema) {
      pending.tool_call = std::array<std::string, 3>{*call, *capability, *schema};
      if (context) pending.context_id = *context;
    }
    auto guard = co_await extension_ui_routes_lock_.write();
    extension_ui_routes_.insert_or_assign(*id, std::move(pending));
  }
  emit_extension_ui_request(std::move(request));
  co_return Result<void>{};
}

}  // namespace orvane::agent_runtime::service

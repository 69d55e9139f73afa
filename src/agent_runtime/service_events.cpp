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
#include "agent_runtime/service_events.hpp"

#include "agent_runtime/service_agent_dialogs.hpp"
#include "agent_runtime/service_binding.hpp"
#include "agent_runtime/service_projection.hpp"
#include "agent_runtime/service_run_map.hpp"
#include "agent_runtime/service_runs.hpp"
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

std::string event_type_of(const json& payload) {
  if (payload.is_object())
    if (auto type = payload.find("type"); type != payload.end() && type->is_string()) return type->get<std::string>();
  return {};
}

// The member `name` of an object, read in place (the trees of entries and
// replies can be large), or null when there is none.
const json* member_at(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

const json kNull;

const json& member_or_null(const json& object, std::string_view name) {
  const json* member = member_at(object, name);
  return member ? *member : kNull;
}

}  // namespace

runtime::Task<Result<void>> EventPump::launch(std::shared_ptr<EventPump> self, supervisor::PiProcessKey key) {
  auto process = co_await self->supervisor_.process(key);
  if (!process) co_return fail(process.error());
  // A process has one pump: a second launch leaves the first one serving.
  auto feed = (*process)->attach_event_feed();
  if (!feed) co_return Result<void>{};
  auto& rt = self->app_.runtime;
  rt.spawn(event_pump(std::move(self), std::move(key), *process, std::move(feed)));
  co_return Result<void>{};
}

runtime::Task<void> EventPump::event_pump(std::shared_ptr<EventPump> self, supervisor::PiProcessKey key,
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

runtime::Task<void> EventPump::fail_active_runs_for_key(supervisor::PiProcessKey key) {
  auto ids = co_await run_map_.active_ids_of(key);
  for (auto& id : ids) {
    auto settled = co_await runs_.finalize_run(std::move(id), "failed", "unexpected_exit");
    if (!settled) {
      logging::warn(kServiceLogTarget, "Pi process exit projection failed",
                    {{"operation", "agent.runtime.unexpected_exit"},
                     {"error_category", settled.error().diagnostic_category()}});
    }
  }
}

runtime::Task<void> EventPump::entry_statements(const std::string& run_id, const json& payload,
                                                std::vector<Statement>& statements) {
  const json& entry = member_or_null(payload, "entry");
  const auto* entry_id = string_at(entry, "id");
  if (!entry_id) co_return;
  // The role where the entry has one, directly or under its data.
  const json* role = member_at(member_or_null(entry, "message"), "role");
  if (!role) role = member_at(member_or_null(member_or_null(entry, "data"), "message"), "role");
  if (!role) role = &kNull;
  auto target = co_await run_map_.entry_target(run_id, *role);
  if (!target) co_return;
  const std::string& agent_session_id = target->first;
  const std::string& message_id = target->second;
  statements.push_back({"UPDATE agent_sessions SET current_leaf_entry_id = ?, projection_cursor = projection_cursor + "
                        "1, updated_at = datetime('now') WHERE id = ?",
                        {*entry_id, agent_session_id}});
  if (*role == "user" || *role == "assistant") {
    statements.push_back({"UPDATE chat_messages SET agent_entry_id = ?, agent_session_id = ? WHERE id = ?",
                          {*entry_id, agent_session_id, message_id}});
  }
}

runtime::Task<Result<void>> EventPump::handle_host_event(const supervisor::PiProcessKey& key,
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
  const bool active = co_await run_map_.observe_delta(envelope, type, streamed);
  if (!active) co_return Result<void>{};
  if (streamed) runs_.emit_page_event(page_event_text(envelope, *streamed));
  co_return Result<void>{};
}

runtime::Task<Result<void>> EventPump::handle_recorded_event(const supervisor::PiProcessKey& key,
                                                             AgentEventEnvelope envelope, std::string type) {
  const auto& run_id = envelope.run_id;
  const json& payload = envelope.payload;
  co_await run_map_.observe(envelope, type);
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
  if (type == "agent_start" || type == "agent_end") runtime_session_id = co_await run_map_.runtime_session_id(run_id);
  auto product = project_event(type, payload, runtime_session_id);
  if (!product) co_return Result<void>{};
  // The page has had the run's settlement: the rest of a stopped reply,
  // still queued here, would make it look as if the run went on.
  const bool counted = co_await run_map_.count_event(run_id, type, *product);
  if (!counted) co_return Result<void>{};
  runs_.emit_page_event(page_event_text(envelope, *product));
  co_return Result<void>{};
}

runtime::Task<void> EventPump::record_reply(const std::string& run_id, const std::string& type, const json& payload) {
  if (type == "message_end") {
    const json& message = member_or_null(payload, "message");
    const auto* role = string_at(message, "role");
    if (auto usage = agent_usage_from_message(message); role && *role == "assistant" && usage)
      co_await run_map_.add_usage(run_id, *usage);
    co_return;
  }
  const json& messages = member_or_null(payload, "messages");
  if (!messages.is_array()) co_return;
  auto last = std::find_if(messages.rbegin(), messages.rend(), [](const json& m) {
    const auto* role = string_at(m, "role");
    return role && *role == "assistant";
  });
  if (last == messages.rend()) co_return;
  auto text = message_text(*last);
  const auto* stop = string_at(*last, "stopReason");
  const auto* error = string_at(*last, "errorMessage");
  auto stop_reason = stop ? std::optional<std::string>(*stop) : std::nullopt;
  auto error_category = error ? std::optional<std::string>(classify_agent_error_message(*error)) : std::nullopt;
  co_await run_map_.record_final(run_id, std::move(text), std::move(stop_reason), std::move(error_category));
}

runtime::Task<Result<void>> EventPump::handle_control_event(const supervisor::PiProcessKey& key,
                                                            AgentEventEnvelope envelope, const std::string& type) {
  if (type == "agent_settled") {
    // Taken into a local first: GCC 12 miscompiles a co_await in this condition.
    const bool planning = co_await run_map_.planning(envelope.run_id);
    if (planning) co_return Result<void>{};
    co_return co_await runs_.finalize_run(envelope.run_id, "completed", std::nullopt);
  }
  co_return co_await dialogs_.relay_request(key, std::move(envelope));
}

}  // namespace orvane::agent_runtime::service

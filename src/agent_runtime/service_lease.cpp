// The lease heartbeat's statements and the liveness of tracked runs.
#include "agent_runtime/service_types.hpp"

namespace orvane::agent_runtime::service {

namespace {

// A SQLite time modifier: at 12:01:30 the cutoff is 12:00:30, and a row stamped exactly then
// already counts as stale.
constexpr std::string_view kStaleAfter = "-60 seconds";

}  // namespace

// Builds two refreshes per tracked run, then two sweeps over all rows, so three runs give eight
// statements and an empty list still gives the sweeps. The refreshes must run first: otherwise a
// run tracked here whose last stamp is over a minute old would be failed by its own heartbeat.
std::vector<Statement> active_run_lease_statements(const std::vector<std::pair<std::string, std::string>>& active) {
  std::vector<Statement> statements;
  statements.reserve(active.size() * 2 + 2);
  for (const auto& [execution_id, agent_session_id] : active) {
    // The status test keeps a late heartbeat from touching a run that has already ended.
    statements.push_back({"UPDATE agent_runs SET updated_at = datetime('now') "
                          "WHERE id = ? AND status IN ('preparing', 'running')",
                          {execution_id}});
    statements.push_back({"UPDATE agent_sessions SET updated_at = datetime('now') "
                          "WHERE id = ? AND status IN ('starting', 'busy', 'abort_requested', 'stopping')",
                          {agent_session_id}});
  }
  // COALESCE keeps a stop reason or completion time already stored, while the error category is
  // overwritten. The time comparison is on text, which works because both sides have the sortable
  // form that `datetime` returns.
  statements.push_back({"UPDATE agent_runs SET status = 'failed', "
                        "stop_reason = COALESCE(stop_reason, 'unexpected_exit'), "
                        "error_category = 'unexpected_exit', "
                        "completed_at = COALESCE(completed_at, datetime('now')), updated_at = datetime('now') "
                        "WHERE status IN ('preparing', 'running') AND updated_at <= datetime('now', ?)",
                        {kStaleAfter}});
  // Sessions are judged by their own `updated_at`, not by their runs, which is why each heartbeat
  // refreshes both tables.
  statements.push_back({"UPDATE agent_sessions SET status = 'faulted', updated_at = datetime('now') "
                        "WHERE status IN ('starting', 'busy', 'abort_requested', 'stopping') "
                        "AND updated_at <= datetime('now', ?)",
                        {kStaleAfter}});
  return statements;
}

// A claimed chat becomes active once it has a message or an agent run. One with neither stays
// claimed, and running the statement again changes nothing more.
Statement claimed_session_reconciliation_statement() {
  return {"UPDATE chat_sessions SET status = 'active', updated_at = datetime('now') "
          "WHERE status = 'claimed' AND ("
          "EXISTS (SELECT 1 FROM chat_messages m WHERE m.session_id = chat_sessions.id) OR "
          "EXISTS (SELECT 1 FROM agent_sessions a JOIN agent_runs r ON r.agent_session_id = a.id "
          "WHERE a.chat_session_id = chat_sessions.id))",
          {}};
}

// A new run counts as waiting for the model before its first event arrives.
RunLiveness RunLiveness::create(std::string started_at) {
  return RunLiveness{std::move(started_at), {}, true};
}

// Folds one event into the run's state. The event time is taken first, so unknown types and
// malformed payloads still count as a sign of life.
void RunLiveness::observe(std::string_view event_type, const nlohmann::json& payload, const std::string& emitted_at) {
  last_event_at = emitted_at;
  if (event_type == "turn_start" || event_type == "agent_start") {
    waiting_for_model = true;
  } else if (event_type == "turn_end" || event_type == "agent_end" || event_type == "agent_settled") {
    waiting_for_model = false;
  } else if (event_type == "tool_execution_start") {
    auto id = payload.find("toolCallId");
    // The call id is the key by which the matching end event removes the tool, so a start without
    // a usable id is not tracked.
    if (!payload.is_object() || id == payload.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
      return;
    std::string name = "tool";
    if (auto n = payload.find("toolName"); n != payload.end() && n->is_string() && !n->get_ref<const std::string&>().empty())
      name = n->get<std::string>();
    // A repeated start for the same id replaces the entry, so the tool count does not grow.
    active_tools.insert_or_assign(id->get<std::string>(), ActiveToolLiveness{std::move(name), emitted_at});
  } else if (event_type == "tool_execution_end") {
    if (!payload.is_object()) return;
    if (auto id = payload.find("toolCallId"); id != payload.end() && id->is_string())
      active_tools.erase(id->get<std::string>());
  }
}

nlohmann::ordered_json run_liveness_payload(const std::string& execution_id, const TrackedRun& run,
                                            const std::string& now) {
  const auto& liveness = run.liveness;
  // The latest start wins; between equal starts the greater call id.
  const std::pair<const std::string, ActiveToolLiveness>* reported = nullptr;
  // Start times compare as text, so the latest one wins only while the stamps share one format and
  // offset.
  for (const auto& entry : liveness.active_tools) {
    if (reported == nullptr || entry.second.started_at > reported->second.started_at ||
        (entry.second.started_at == reported->second.started_at && entry.first > reported->first))
      reported = &entry;
  }
  // A running tool outranks the waiting flag, which stays set from `turn_start` until the turn
  // ends.
  const char* phase = reported ? "running_tool" : liveness.waiting_for_model ? "waiting_model" : "working";
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - run.started);
  // A negative count is clamped to 0, because the unsigned cast would turn -5 into a number near
  // 2^64.
  const std::uint64_t elapsed_ms = elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
  auto text_or_null = [](const std::string* text) { return text ? nlohmann::ordered_json(*text) : nullptr; };
  return {{"version", "agent.liveness.v1"},
          {"executionId", execution_id},
          {"sessionId", run.summary.session_id},
          {"phase", phase},
          {"activeToolCallId", text_or_null(reported ? &reported->first : nullptr)},
          {"activeToolName", text_or_null(reported ? &reported->second.tool_name : nullptr)},
          {"activeToolCount", liveness.active_tools.size()},
          {"toolStartedAt", text_or_null(reported ? &reported->second.started_at : nullptr)},
          {"lastEventAt", liveness.last_event_at},
          {"emittedAt", now},
          {"runElapsedMs", elapsed_ms}};
}

}  // namespace orvane::agent_runtime::service

/*
 * Keeps each agent run's state from registration to settlement, in step with the events that
 * arrive for it. Events, usage and the final record change a run only while it is running, queued
 * or cancelling; once settled, its entry is no longer touched by them. Settling takes two steps:
 * claim_settlement marks the run and hands out a copy, then store_settled puts the finished copy
 * in its place, or release_settlement frees the run for another try. Readers get copies made under
 * the lock, which do not follow later changes.
 */
#include "agent_runtime/service_run_map.hpp"

#include <algorithm>

#include "agent_runtime/service_projection.hpp"

namespace orvane::agent_runtime::service {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Starting point of a settled event's sequence; store_settled adds the run's counters and raises
// the sum if the run's envelopes went further.
constexpr std::uint64_t kSettledSequenceBase = 10000;

// Narrower than is_tracked_active: a run being cancelled is left out, so it is neither counted nor
// leased, though its events are still taken.
bool is_active(const TrackedRun& run) { return run.summary.status == "running" || run.summary.status == "queued"; }

// Text pieces build up the answer as it streams, until a finished assistant message replaces them.
// Empty thinking pieces are not counted.
void update_run_counters(TrackedRun& run, const StreamedDelta& delta) {
  if (delta.delta_type == "text_delta") run.final_text += delta.text;
  if (delta.delta_type == "thinking_delta" && !delta.text.empty()) ++run.thinking_delta_count;
}

// A finished message of any role is counted, but only a non-empty assistant text becomes the
// answer. It replaces the streamed text: after the deltas "Hel" and "lo", a final "Hello" leaves
// "Hello", not "HelloHello".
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
  // Stands outside the chain above because a plan event may come from any event type.
  // RunMap::planning reads the phase kept here.
  const auto* kind = string_at(product, "kind");
  const auto* phase = string_at(product, "phase");
  if (kind && *kind == "plan" && phase) run.plan_state = *phase;
}

}  // namespace

bool is_tracked_active(const TrackedRun& run) {
  const auto& s = run.summary.status;
  return s == "running" || s == "queued" || s == "cancelling";
}

// The arguments are taken by value so that they live in the coroutine while it waits for the lock.
// Methods here that take references need the caller to keep those objects alive until the task is
// done.
runtime::Task<void> RunMap::track(std::string execution_id, TrackedRun run) {
  auto guard = co_await lock_.write();
  runs_.insert_or_assign(std::move(execution_id), std::move(run));
}

runtime::Task<std::optional<TrackedRun>> RunMap::find(std::string execution_id) {
  auto guard = co_await lock_.read();
  auto it = runs_.find(execution_id);
  if (it == runs_.end()) co_return std::nullopt;
  co_return it->second;
}

// The map is ordered by execution id, so if a session had several active runs, the one with the
// lowest id would be returned, not the latest.
runtime::Task<std::optional<product::AgentRunSummary>> RunMap::active_for_session(std::string session_id) {
  auto guard = co_await lock_.read();
  for (const auto& [id, run] : runs_) {
    if (run.summary.session_id == session_id && is_active(run)) co_return run.summary;
  }
  co_return std::nullopt;
}

runtime::Task<std::uint32_t> RunMap::active_count() {
  std::uint32_t active = 0;
  auto guard = co_await lock_.read();
  for (const auto& [id, run] : runs_) active += is_active(run) ? 1 : 0;
  co_return active;
}

// Goes by the session of the process key, where active_for_session goes by the summary's. A
// cancelling run still makes its session busy.
runtime::Task<std::set<std::string>> RunMap::busy_sessions() {
  std::set<std::string> busy;
  auto guard = co_await lock_.read();
  for (const auto& [id, run] : runs_)
    if (is_tracked_active(run)) busy.insert(run.process_key.session_id);
  co_return busy;
}

runtime::Task<std::vector<std::string>> RunMap::active_ids_of(supervisor::PiProcessKey key) {
  std::vector<std::string> ids;
  auto guard = co_await lock_.read();
  for (const auto& [id, run] : runs_) {
    const auto& status = run.summary.status;
    if (run.process_key == key && (status == "running" || status == "queued")) ids.push_back(id);
  }
  co_return ids;
}

runtime::Task<RunLeases> RunMap::lease_pass(std::chrono::steady_clock::duration retention, const std::string& now) {
  RunLeases leases;
  {
    // Settled runs stay readable for a while, then leave so the map does not
    // grow for the life of the process.
    auto guard = co_await lock_.write();
    // The cutoff is taken once the lock is held, so time spent waiting counts. With a retention of
    // 10 minutes, a run settled exactly 10 minutes ago goes; a run not yet settled never expires
    // here.
    const auto expired = std::chrono::steady_clock::now() - retention;
    std::erase_if(runs_, [&](const auto& entry) { return entry.second.settled && *entry.second.settled <= expired; });
  }
  // The write guard ended with the block above, before this lock is asked for. The map may change
  // in between, so the listing looks at every run afresh.
  auto guard = co_await lock_.read();
  for (const auto& [id, run] : runs_) {
    if (!is_active(run)) continue;
    // Both lists grow together, so the pair and the payload at one index belong to the same run.
    leases.pairs.emplace_back(id, run.agent_session_id);
    leases.payloads.push_back(run_liveness_payload(id, run, now));
  }
  co_return leases;
}

runtime::Task<std::optional<TrackedRun>> RunMap::claim_settlement(const std::string& execution_id) {
  auto guard = co_await lock_.write();
  auto it = runs_.find(execution_id);
  // The test and the mark below happen under one write lock, so of two callers settling the same
  // run only one gets it. A cancelling run can be claimed too.
  if (it == runs_.end() || !is_tracked_active(it->second) || it->second.finalizing) co_return std::nullopt;
  it->second.finalizing = true;
  co_return it->second;
}

// Without this call after a failed write the mark would stay, and every later claim_settlement for
// the run would give none.
runtime::Task<void> RunMap::release_settlement(const std::string& execution_id) {
  auto guard = co_await lock_.write();
  if (auto it = runs_.find(execution_id); it != runs_.end()) it->second.finalizing = false;
}

// The caller must have set the final status in `run`: only the settle time is added here, and a
// run left "running" would still count as active. The copy replaces the whole entry.
runtime::Task<std::pair<product::AgentRunSummary, std::uint64_t>> RunMap::store_settled(
    const std::string& execution_id, TrackedRun run) {
  std::uint64_t sequence = kSettledSequenceBase;
  auto guard = co_await lock_.write();
  run.settled = std::chrono::steady_clock::now();
  auto& stored = runs_.insert_or_assign(execution_id, std::move(run)).first->second;
  const auto& s = stored.summary;
  // With 2 messages and 3 tool calls this gives 10005. If the run's last envelope had sequence
  // 12000, the line below lifts it to 12001.
  sequence += s.message_count + s.tool_call_count + s.compaction_count + s.retry_count;
  // Never behind the run's own last envelope, which the page has seen.
  sequence = std::max(sequence, stored.last_event_sequence + 1);
  // Copied out before the eviction below, so the answer does not depend on an entry that may be
  // erased.
  auto answer = std::pair{s, sequence};
  // Ids the retention dropped already still count here, so at most
  // kSettledRunsKept settled runs stay.
  settled_order_.push_back(execution_id);
  if (settled_order_.size() > kSettledRunsKept) {
    const auto earliest = runs_.find(settled_order_.front());
    // The entry may be gone already through the retention, or track may have registered a new run
    // under the same id. That one has no settle time and must stay; the old id leaves the queue
    // either way.
    if (earliest != runs_.end() && earliest->second.settled) runs_.erase(earliest);
    settled_order_.pop_front();
  }
  co_return answer;
}

runtime::Task<Result<CancelClaim>> RunMap::claim_cancel(const std::string& execution_id) {
  auto guard = co_await lock_.write();
  auto it = runs_.find(execution_id);
  if (it == runs_.end()) co_return fail(OrvaneError::invalid_input("agent run does not exist"));
  // A second cancel finds "cancelling" and gets `claimed` false, so only the first caller is told
  // to carry it out.
  if (it->second.summary.status != "running" && it->second.summary.status != "queued")
    co_return CancelClaim{it->second, false};
  // Set before the copy is made, so the returned run already reads "cancelling". From here
  // active_for_session passes it over, while claim_settlement still accepts it.
  it->second.summary.status = "cancelling";
  co_return CancelClaim{it->second, true};
}

// An id that is not in the map answers true with nothing recorded; only a run that is present but
// no longer takes events answers false.
runtime::Task<bool> RunMap::observe_delta(const event::AgentEventEnvelope& envelope, const std::string& type,
                                          const std::optional<StreamedDelta>& streamed) {
  auto guard = co_await lock_.write();
  auto it = runs_.find(envelope.run_id);
  if (it != runs_.end() && is_tracked_active(it->second)) {
    it->second.liveness.observe(type, envelope.payload, envelope.emitted_at);
    // The maximum keeps a late envelope from moving the number back; store_settled relies on it to
    // place the settled event after all of them.
    it->second.last_event_sequence = std::max(it->second.last_event_sequence, envelope.sequence);
    // Without a streamed delta the update still counts as a sign of life above, but adds no text.
    if (streamed) update_run_counters(it->second, *streamed);
  } else if (it != runs_.end()) {
    co_return false;
  }
  co_return true;
}

runtime::Task<void> RunMap::observe(const event::AgentEventEnvelope& envelope, const std::string& type) {
  auto guard = co_await lock_.write();
  if (auto it = runs_.find(envelope.run_id); it != runs_.end() && is_tracked_active(it->second)) {
    it->second.liveness.observe(type, envelope.payload, envelope.emitted_at);
    it->second.last_event_sequence = std::max(it->second.last_event_sequence, envelope.sequence);
  }
}

// Liveness and sequence are left to `observe`; this only counts. As in observe_delta, an unknown
// run answers true.
runtime::Task<bool> RunMap::count_event(const std::string& run_id, const std::string& type,
                                        const ordered_json& product) {
  auto guard = co_await lock_.write();
  auto it = runs_.find(run_id);
  if (it != runs_.end() && !is_tracked_active(it->second)) co_return false;
  if (it != runs_.end()) update_run_counters(it->second, type, product);
  co_return true;
}

runtime::Task<void> RunMap::add_usage(const std::string& run_id, const product::AgentUsageSummary& usage) {
  auto guard = co_await lock_.write();
  if (auto it = runs_.find(run_id); it != runs_.end() && is_tracked_active(it->second)) {
    auto& total = it->second.summary.usage;
    // The total stays empty until the first report, which keeps "no usage known" apart from a
    // usage of zero.
    if (!total) total = product::AgentUsageSummary{};
    // The namespace must be named: inside this method a plain add_usage would find the member and
    // hide the free function.
    service::add_usage(*total, usage);
  }
}

runtime::Task<void> RunMap::record_final(const std::string& run_id, std::string text,
                                         std::optional<std::string> stop_reason,
                                         std::optional<std::string> error_category) {
  auto guard = co_await lock_.write();
  if (auto it = runs_.find(run_id); it != runs_.end() && is_tracked_active(it->second)) {
    // An empty text keeps the answer gathered so far. The two fields below are overwritten even
    // with none, so a later record clears an earlier error category.
    if (!text.empty()) it->second.final_text = std::move(text);
    it->second.stop_reason = std::move(stop_reason);
    it->second.error_category = std::move(error_category);
  }
}

runtime::Task<std::optional<std::pair<std::string, std::string>>> RunMap::entry_target(const std::string& run_id,
                                                                                       const json& role) {
  std::string agent_session_id, message_id;
  auto guard = co_await lock_.read();
  auto it = runs_.find(run_id);
  if (it == runs_.end()) co_return std::nullopt;
  agent_session_id = it->second.agent_session_id;
  // A role that is neither of the two, or not a string, leaves the message id empty but still
  // gives a pair; none means the run is unknown.
  if (role == "user") message_id = it->second.user_message_id;
  if (role == "assistant") message_id = it->second.assistant_message_id;
  co_return std::pair{std::move(agent_session_id), std::move(message_id)};
}

runtime::Task<std::optional<std::string>> RunMap::runtime_session_id(const std::string& run_id) {
  auto guard = co_await lock_.read();
  if (auto it = runs_.find(run_id); it != runs_.end()) co_return it->second.summary.runtime_session_id;
  co_return std::nullopt;
}

// Reads the phase last stored by count_event. Any phase but these two, or an unknown run, gives
// false and so does not hold the settlement back.
runtime::Task<bool> RunMap::planning(const std::string& run_id) {
  auto guard = co_await lock_.read();
  if (auto it = runs_.find(run_id); it != runs_.end())
    co_return it->second.plan_state == "planning" || it->second.plan_state == "executing";
  co_return false;
}

}  // namespace orvane::agent_runtime::service

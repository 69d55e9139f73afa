// The live runs under their execution ids. Invariants:
// - One lock over the map, held only for one lookup, copy or change, never
//   across the database, an agent or an emission; nothing else is locked
//   while it is held.
// - Finished runs stay with their final status until the lease pass drops
//   them after the retention, or until kSettledRunsKept later ones have
//   settled; only "queued" and "running" count as active.
#pragma once

#include <deque>

#include "agent_runtime/event.hpp"
#include "agent_runtime/service_projection.hpp"
#include "agent_runtime/service_types.hpp"

namespace orvane::agent_runtime::service {

// Settled runs kept at most: a burst of short runs (about 5 KB each with
// their answer) would otherwise all stay for the whole retention.
inline constexpr std::size_t kSettledRunsKept = 256;

class RunMap {
 public:
  // Registers a run under its execution id (replacing one of the same id).
  runtime::Task<void> track(std::string execution_id, TrackedRun run);
  runtime::Task<std::optional<TrackedRun>> find(std::string execution_id);
  runtime::Task<std::optional<product::AgentRunSummary>> active_for_session(std::string session_id);
  runtime::Task<std::uint32_t> active_count();
  // The sessions of runs that still take events (running, queued, cancelling).
  runtime::Task<std::set<std::string>> busy_sessions();
  runtime::Task<std::vector<std::string>> active_ids_of(supervisor::PiProcessKey key);
  // Drops the runs settled longer than `retention` ago, then lists the
  // active ones: (execution id, agent session id) and liveness at `now`.
  runtime::Task<RunLeases> lease_pass(std::chrono::steady_clock::duration retention, const std::string& now);

  // A copy of an active run that no settlement holds yet, now held by the
  // caller; none otherwise. `release_settlement` lets it go after a failed write.
  runtime::Task<std::optional<TrackedRun>> claim_settlement(const std::string& execution_id);
  runtime::Task<void> release_settlement(const std::string& execution_id);
  // Keeps the settled run, dropping the earliest settled one beyond
  // kSettledRunsKept; its summary and the sequence of its settled event.
  runtime::Task<std::pair<product::AgentRunSummary, std::uint64_t>> store_settled(const std::string& execution_id,
                                                                                  TrackedRun run);
  // Marks a running or queued run "cancelling"; `claimed` is false for any
  // other, which comes back unchanged.
  runtime::Task<Result<CancelClaim>> claim_cancel(const std::string& execution_id);

  // The events of a run that still takes them. False: the run has settled
  // and the page must not hear of the delta.
  runtime::Task<bool> observe_delta(const event::AgentEventEnvelope& envelope, const std::string& type,
                                    const std::optional<StreamedDelta>& streamed);
  runtime::Task<void> observe(const event::AgentEventEnvelope& envelope, const std::string& type);
  // False: the run has settled, the event stays off the page.
  runtime::Task<bool> count_event(const std::string& run_id, const std::string& type,
                                  const nlohmann::ordered_json& product);
  runtime::Task<void> add_usage(const std::string& run_id, const product::AgentUsageSummary& usage);
  runtime::Task<void> record_final(const std::string& run_id, std::string text, std::optional<std::string> stop_reason,
                                   std::optional<std::string> error_category);
  // The agent session and the message of `role` ("user" or "assistant") of a run.
  runtime::Task<std::optional<std::pair<std::string, std::string>>> entry_target(const std::string& run_id,
                                                                                 const nlohmann::json& role);
  runtime::Task<std::optional<std::string>> runtime_session_id(const std::string& run_id);
  // A plan being drawn up or carried out holds back the settlement.
  runtime::Task<bool> planning(const std::string& run_id);

 private:
  runtime::AsyncRwLock lock_;
  std::map<std::string, TrackedRun> runs_;
  std::deque<std::string> settled_order_;  // ids as their runs settled, earliest first
};

}  // namespace orvane::agent_runtime::service

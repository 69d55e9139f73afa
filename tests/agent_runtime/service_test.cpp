// The agent runtime service's lease heartbeat, liveness and runtime state,
// over a real database file and through the real dispatcher.
#include <gtest/gtest.h>


#include "agent_runtime/service_test_support.hpp"
#include "commands/agent_runtime.hpp"
#include "ipc/dispatch_harness.hpp"
#include "support/eventually.hpp"

namespace orvane::agent_runtime {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using service::RunLiveness;
using service::TrackedRun;

// A chat session with its agent session and one run, both last updated
// `age_seconds` ago.
void add_run(testing::ServiceFixture& f, const std::string& name, int age_seconds, const std::string& run_status = "running",
             const std::string& session_status = "busy") {
  // This is an SQL expression, not a value, so it is spliced in below without quotes and SQLite
  // works out the time as it inserts the row.
  const std::string age = "datetime('now', '-" + std::to_string(age_seconds) + " seconds')";
  // The rows go in from parent to child, chat session, agent session, run, because each later row
  // names the id of the one before.
  f.providers.exec("INSERT INTO chat_sessions (id, status) VALUES ('chat-" + name + "', 'active')");
  f.providers.exec(
      "INSERT INTO agent_sessions (id, chat_session_id, runtime_session_id, runtime_session_path, working_directory, "
      "provider_id, resource_snapshot_hash, status, updated_at) VALUES ('as-" + name + "', 'chat-" + name + "', 'rs-" +
      name + "', '/tmp/rs-" + name + "', '/tmp', 'orvane', 'h', '" + session_status + "', " + age + ")");
  f.providers.exec(
      "INSERT INTO agent_runs (id, agent_session_id, provider_id, model_id, status, resource_snapshot_hash, updated_at) "
      "VALUES ('run-" + name + "', 'as-" + name + "', 'orvane', 'm', '" + run_status + "', 'h', " + age + ")");
}

// Packs the four columns a lease pass may change into one string, such as "running/-/-/0" for an
// untouched run. The last digit says whether completed_at is set. IFNULL is needed because joining
// a NULL with || would make the whole result NULL.
std::string run_row(testing::ServiceFixture& f, const std::string& name) {
  return f.providers.scalar("SELECT status || '/' || IFNULL(stop_reason, '-') || '/' || IFNULL(error_category, '-') || '/' || "
                            "(completed_at IS NOT NULL) FROM agent_runs WHERE id = 'run-" + name + "'");
}
std::string session_status(testing::ServiceFixture& f, const std::string& name) {
  return f.providers.scalar("SELECT status FROM agent_sessions WHERE id = 'as-" + name + "'");
}

// Builds only the in-memory record and writes no rows; a test that needs both calls add_run with
// the same name. The start time is a fixed text, so that the payload's lastEventAt can be compared
// exactly, while the steady clock holds the real start.
TrackedRun tracked(const std::string& chat, const std::string& agent_session, const std::string& status) {
  TrackedRun run;
  run.summary.execution_id = "run-" + chat;
  run.summary.session_id = "chat-" + chat;
  run.summary.status = status;
  run.summary.started_at = "2026-01-01T00:00:00+00:00";
  run.agent_session_id = agent_session;
  run.liveness = RunLiveness::create(run.summary.started_at);
  run.started = std::chrono::steady_clock::now();
  return run;
}

class ServiceTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(runtime::Task<T> task) {
    // Drives the task to its end on the harness's runtime, the same one the service was made with,
    // so a test can call asynchronous methods in plain sequence.
    return storage::testing::run_task(harness.runtime(), std::move(task));
  }
  void run(runtime::Task<void> task) { storage::testing::run_task(harness.runtime(), std::move(task)); }

  // Expects the command to succeed and returns its value. On a failure the test is marked as
  // failed but goes on with a null value, because an ASSERT cannot return from a function that has
  // a result.
  nlohmann::ordered_json call(const std::string& command, json args = json::object()) {
    auto answer = harness.call(command, std::move(args));
    EXPECT_TRUE(answer && answer->ok) << command;
    return answer ? answer->value : nlohmann::ordered_json();
  }

  // Waits for the first lease pass, which runs as soon as the service exists.
  void wait_until(const std::function<bool()>& done) {
    // A fatal failure here leaves only this helper, not the test that called it, so the checks
    // after a timed-out wait still run.
    ASSERT_TRUE(orvane::testing::eventually(done));
  }

  // The harness must be declared before the fixture, which takes its runtime from it. Members are
  // destroyed in reverse order, so the fixture and its service go before the runtime they use.
  orvane::testing::DispatchHarness harness;
  testing::ServiceFixture f{harness.runtime()};
};

TEST_F(ServiceTest, FirstLeasePassFailsRowsLeftBehindAndSparesYoungerOnes) {
  // The ages lie on both sides of the lease limit: 61 seconds is stale and 30 is not. The
  // completed run is older than both, which shows that age alone does not fail a run.
  add_run(f, "old", 61);
  add_run(f, "young", 30);
  add_run(f, "done", 120, "completed", "ready");
  // A stop reason that is already recorded must survive the pass, so the old run ends as
  // "failed/aborted/unexpected_exit/1" with "aborted" kept.
  f.providers.exec("UPDATE agent_runs SET stop_reason = 'aborted' WHERE id = 'run-old'");
  // The first call creates the service and with it the lease task, so the rows have to be in place
  // before this line.
  auto service = f.service();
  // The run row is read right after this without a wait of its own, so the pass must have failed
  // the run by the time its session shows as faulted.
  wait_until([&] { return session_status(f, "old") == "faulted"; });

  EXPECT_EQ(run_row(f, "old"), "failed/aborted/unexpected_exit/1");
  EXPECT_EQ(run_row(f, "young"), "running/-/-/0");
  EXPECT_EQ(session_status(f, "young"), "busy");
  EXPECT_EQ(run_row(f, "done"), "completed/-/-/0");
  EXPECT_EQ(session_status(f, "done"), "ready");
  // Between passes the task holds no strong handle: only this test and the fixture do.
  wait_until([&] { return service.use_count() == 2; });
}

TEST_F(ServiceTest, LeasePassRefreshesTrackedRunsAndReportsTheirLiveness) {
  add_run(f, "live", 61);
  add_run(f, "cancel", 61);
  auto service = f.service();
  // Nothing is tracked yet, so the first pass faults both. It has to do so before the rows are
  // re-armed, or it could fail the new rows as well.
  wait_until([&] { return session_status(f, "cancel") == "faulted"; });
  // Re-arm both as stale but now tracked: only the running one is refreshed.
  f.providers.exec("UPDATE agent_runs SET status = 'running', updated_at = datetime('now', '-61 seconds')");
  // The first pass changed both tables, so both are set back. Only status and age are reset; the
  // runs keep the error category and completion time they were given.
  f.providers.exec("UPDATE agent_sessions SET status = 'busy', updated_at = datetime('now', '-61 seconds')");
  run(service->track_run("run-live", tracked("live", "as-live", "running")));
  // Its row says "running" like the other one. Only the tracked status differs, so it is the
  // status in memory that decides whether the lease is renewed.
  run(service->track_run("run-cancel", tracked("cancel", "as-cancel", "cancelling")));

  // Runs a pass directly instead of waiting for the next one the task would make.
  ASSERT_TRUE(run(service->maintain_active_run_leases()));
  // Only the status is compared, 7 letters of "running" and 6 of "failed" below, because the other
  // columns still hold what the first pass wrote.
  EXPECT_EQ(run_row(f, "live").substr(0, 7), "running");
  EXPECT_EQ(session_status(f, "live"), "busy");
  EXPECT_EQ(run_row(f, "cancel").substr(0, 6), "failed");

  auto events = f.events_named("agent:liveness");
  // One event in all: the first pass had no tracked run to report, and the cancelling run gets no
  // report in the second.
  ASSERT_EQ(events.size(), 1u);
  const auto& payload = events[0];
  std::vector<std::string> keys;
  // The payload is an ordered_json, which keeps insertion order, so this checks the order of the
  // members as sent and not just their presence.
  for (const auto& item : payload.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "executionId", "sessionId", "phase", "activeToolCallId",
                                            "activeToolName", "activeToolCount", "toolStartedAt", "lastEventAt",
                                            "emittedAt", "runElapsedMs"}));
  EXPECT_EQ(payload["version"], "agent.liveness.v1");
  EXPECT_EQ(payload["executionId"], "run-live");
  EXPECT_EQ(payload["sessionId"], "chat-live");
  EXPECT_EQ(payload["phase"], "waiting_model");
  EXPECT_EQ(payload["lastEventAt"], "2026-01-01T00:00:00+00:00");
  EXPECT_TRUE(payload["activeToolCallId"].is_null());
  // The time of sending changes with each run of the test, so only its UTC offset can be checked.
  EXPECT_TRUE(payload["emittedAt"].get<std::string>().ends_with("+00:00"));
}

TEST(RunLivenessTest, ToolEventsDecideThePhaseAndTheReportedTool) {
  // One event given to the run's liveness. The times are short labels that need only sort as text,
  // "t1" before "t2".
  struct Step {
    std::string type;
    json payload;
    std::string at;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string phase;
    json tool_id;
    json tool_name;
    std::size_t count;
  };
  // The reported tool is the active one with the latest start, and on equal starts the one with
  // the greater id. With "b" at t2 and "a" at t3 it is "a"; with both at t2 it is "b". A start
  // without a usable id is ignored and leaves the phase alone, and a tool without a name is
  // reported as "tool".
  const std::vector<Case> cases = {
      {"fresh", {}, "waiting_model", nullptr, nullptr, 0},
      {"turn ended", {{"turn_end", json::object(), "t1"}}, "working", nullptr, nullptr, 0},
      {"tool without id is not tracked",
       {{"tool_execution_start", {{"toolName", "bash"}}, "t1"}, {"tool_execution_start", {{"toolCallId", ""}}, "t1"}},
       "waiting_model", nullptr, nullptr, 0},
      {"tool without a name",
       {{"turn_end", json::object(), "t1"}, {"tool_execution_start", {{"toolCallId", "c1"}}, "t2"}},
       "running_tool", "c1", "tool", 1},
      {"later start wins, end of unknown id changes nothing",
       {{"tool_execution_start", {{"toolCallId", "b"}, {"toolName", "read"}}, "t2"},
        {"tool_execution_start", {{"toolCallId", "a"}, {"toolName", "bash"}}, "t3"},
        {"tool_execution_end", {{"toolCallId", "zzz"}}, "t4"}},
       "running_tool", "a", "bash", 2},
      {"equal starts: greater id",
       {{"tool_execution_start", {{"toolCallId", "b"}, {"toolName", "read"}}, "t2"},
        {"tool_execution_start", {{"toolCallId", "a"}, {"toolName", "bash"}}, "t2"}},
       "running_tool", "b", "read", 2},
      {"ended tool is gone",
       {{"tool_execution_start", {{"toolCallId", "a"}}, "t2"}, {"tool_execution_end", {{"toolCallId", "a"}}, "t3"},
        {"agent_end", json::object(), "t4"}},
       "working", nullptr, nullptr, 0},
  };
  for (const auto& c : cases) {
    // Each case starts from a new run, so no active tools carry over from the case before.
    auto run = tracked("x", "as-x", "running");
    for (const auto& step : c.steps) run.liveness.observe(step.type, step.payload, step.at);
    auto payload = service::run_liveness_payload("run-x", run, "now");
    EXPECT_EQ(payload["phase"], c.phase) << c.name;
    EXPECT_EQ(payload["activeToolCallId"], c.tool_id) << c.name;
    EXPECT_EQ(payload["activeToolName"], c.tool_name) << c.name;
    EXPECT_EQ(payload["activeToolCount"], c.count) << c.name;
    // Each event moves this time on, even one that changes nothing else, such as the end of an
    // unknown id at t4. With no events it is the run's start time.
    EXPECT_EQ(payload["lastEventAt"], c.steps.empty() ? run.summary.started_at : c.steps.back().at) << c.name;
  }
}

TEST_F(ServiceTest, StateAndActiveRunFollowReadinessAndActiveRuns) {
  // The commands look the service up in the dispatcher's state, so it must be put there before the
  // first call.
  harness.state.manage(f.service());
  auto initial = call("agent_runtime_state");
  std::vector<std::string> keys;
  for (const auto& item : initial.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"runtimeId", "engine", "version", "phase", "capabilities",
                                            "activeRunCount", "lastErrorCode", "updatedAt"}));
  EXPECT_EQ(initial["phase"], "preparing");
  EXPECT_EQ(initial["capabilities"].size(), 10u);
  // Reading the state must not count as a change, so a second read gives the same time.
  EXPECT_EQ(call("agent_runtime_state")["updatedAt"], initial["updatedAt"]);
  EXPECT_TRUE(call("agent_runtime_active_run", {{"sessionId", "chat-a"}}).is_null());

  // The fixture returns the instance it already handed to the dispatcher, so runs tracked here are
  // visible to the commands.
  auto service = f.service();
  run(service->track_run("run-a", tracked("a", "as-a", "running")));
  run(service->track_run("run-b", tracked("b", "as-b", "cancelling")));
  // Active runs do not hide that the runtime is not ready: the phase turns to "running" only once
  // readiness is "ready".
  EXPECT_EQ(call("agent_runtime_state")["phase"], "preparing");
  run(service->set_readiness("ready", std::nullopt));
  auto busy = call("agent_runtime_state");
  EXPECT_EQ(busy["phase"], "running");
  // Two runs are tracked but one is cancelling, so the count is 1, and looking up the cancelling
  // run's chat below gives null.
  EXPECT_EQ(busy["activeRunCount"], 1);
  EXPECT_EQ(call("agent_runtime_active_run", {{"sessionId", "chat-a"}})["executionId"], "run-a");
  EXPECT_TRUE(call("agent_runtime_active_run", {{"sessionId", "chat-b"}}).is_null());

  run(service->set_readiness("error", "OVX-RUNTIME-3001"));
  auto failed = call("agent_runtime_state");
  // The run of chat-a is still tracked, yet an error in readiness takes precedence over "running".
  EXPECT_EQ(failed["phase"], "error");
  EXPECT_EQ(failed["lastErrorCode"], "OVX-RUNTIME-3001");
}

}  // namespace
}  // namespace orvane::agent_runtime

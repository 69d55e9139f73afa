// The run lifecycle over a real database file and a scripted stand-in agent
// (tests/agent_runtime/standins/run-agent.mjs, real child processes): the
// event pump and its projection, finalisation, cancellation, the commands
// beside the prompt and the agent's questions, through the service and the
// real dispatcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "agent_runtime/service_test_support.hpp"
#include "commands/agent_runtime.hpp"
#include "ipc/dispatch_harness.hpp"
#include "storage/storage_test_support.hpp"
#include "support/test_paths.hpp"

namespace orvane::agent_runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using service::TrackedRun;
using supervisor::PiProcessKey;

// Handed to the launcher as it stands, so the tests that start an agent need a Node binary at this
// very path.
constexpr const char* kNode = "/usr/bin/node";

// Gives each test one service, reached in two ways: directly, to read error details, and through
// the dispatcher, to check what a command returns. The usual course is start_agent, then track to
// set up a run, then prompt with the name of a scenario, then wait_settled. Results are read from
// the events the page got, from the database and from the run kept in memory.
class RunLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    limits.abort_grace = 3s;
    service()->set_run_limits(limits);
    // Hands the dispatcher's state the same service, so that harness.call finds the runs that
    // track() put in. This is one of the three holders wait_pumps_ended allows for.
    harness.state.manage(service());
    f.providers.exec("INSERT INTO chat_sessions (id, status) VALUES ('chat-1', 'active')");
    // The session starts as busy, the state of a session with a run going on, so that a test can
    // see settlement turn it to ready.
    f.providers.exec(
        "INSERT INTO agent_sessions (id, chat_session_id, runtime_session_id, runtime_session_path, working_directory, "
        "provider_id, resource_snapshot_hash, status) VALUES ('as-1', 'chat-1', 'rs-1', '/tmp/rs-1', '/tmp', 'openai', "
        "'h', 'busy')");
  }

  // Stopping the agents closes their streams, which ends the watcher and,
  // once their queues are drained, the pumps: only then may the shell and
  // the database go.
  void TearDown() override {
    EXPECT_TRUE(run(service()->shutdown()));
    wait_pumps_ended();
  }

  // A pump holds the service until its process's clean-up is over; with
  // none left it is held only by the fixture, the application state and
  // this copy.
  void wait_pumps_ended() {
    // The deadline turns a pump that does not end into a failed expectation instead of a test that
    // hangs.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (service().use_count() > 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_LE(service().use_count(), 3);
  }

  std::shared_ptr<service::AgentRuntimeService> service() { return f.service(); }

  // Blocks the calling thread until the task has finished on the harness's runtime, and hands back
  // its result.
  template <typename T>
  T run(runtime::Task<T> task) {
    return storage::testing::run_task(harness.runtime(), std::move(task));
  }

  // A running process of the stand-in agent with its event pump.
  PiProcessKey start_agent(const std::string& chat = "chat-1") {
    // Session, directory, provider, hash text and permission mode make up the key. Prompts,
    // tracked runs and removal address the process by it, so tests keep the returned key.
    auto key = PiProcessKey::make(chat, dir.path().string(), "openai", std::nullopt, std::string(64, 'a'),
                                  chat::ChatPermissionMode::Default);
    EXPECT_TRUE(key);
    contracts::SidecarLaunchSpec spec;
    spec.node_executable = kNode;
    spec.script = orvane::testing::tests_dir() / "agent_runtime" / "standins" / "run-agent.mjs";
    spec.data_dir = dir.path() / "data";
    spec.control_endpoint = "unix:///tmp/unused.sock";
    spec.capability_token = std::string(40, 't');
    spec.response_locale = "en-US";
    spec.timeout_ms = 10'000;
    auto spawned = run(service()->supervisor().spawn_or_reuse(*key, std::move(spec)));
    EXPECT_TRUE(spawned) << spawned.error().display();
    // Takes the shared pointer because the pump keeps the service alive while it runs. It is
    // launched before a test sends its first prompt, so the pump is in place when the reply
    // starts.
    EXPECT_TRUE(run(service::AgentRuntimeService::launch_event_pump(service(), *key)));
    return *key;
  }

  // The rows and the tracked run of one run of chat-1, as run start leaves them.
  void track(const std::string& id, const PiProcessKey& key, std::string status = "running") {
    // Message ids come from the run id: run-1 gets u-run-1 and a-run-1. The assistant row starts
    // empty, so text found there later was written by the projection.
    f.providers.exec("INSERT INTO chat_messages (id, session_id, role, content) VALUES ('u-" + id +
                     "', 'chat-1', 'user', 'hi'), ('a-" + id + "', 'chat-1', 'assistant', '')");
    // The row says running whatever status was passed in; that argument sets just the run held in
    // memory.
    f.providers.exec("INSERT INTO agent_runs (id, agent_session_id, provider_id, model_id, status, "
                     "resource_snapshot_hash) VALUES ('" + id + "', 'as-1', 'openai', 'm', 'running', 'h')");
    TrackedRun tracked;
    tracked.summary.execution_id = id;
    tracked.summary.session_id = key.session_id;
    tracked.summary.runtime_session_id = "rs-1";
    tracked.summary.snapshot_id = "snapshot:aaaa";
    tracked.summary.status = std::move(status);
    tracked.summary.started_at = "2026-01-01T00:00:00+00:00";
    tracked.process_key = key;
    tracked.agent_session_id = "as-1";
    tracked.user_message_id = "u-" + id;
    tracked.assistant_message_id = "a-" + id;
    tracked.liveness = service::RunLiveness::create(tracked.summary.started_at);
    tracked.started = std::chrono::steady_clock::now();
    // Storing under an id that is already tracked replaces the run, which the finalisation test
    // uses to change its fields.
    run(service()->track_run(id, std::move(tracked)));
  }

  json prompt(const PiProcessKey& key, const std::string& message, std::optional<std::string> run_id) {
    auto answer = run(service()->supervisor().request_rpc(key, rpc::PiRpcCommand::prompt("prompt-" + message, message),
                                                         std::move(run_id), 10s));
    EXPECT_TRUE(answer) << answer.error().display();
    return answer ? *answer : json();
  }

  std::vector<json> page_events(std::string_view name = "agent:event") {
    std::vector<json> out;
    // Copies into plain json, whose objects are sorted by key, so comparisons do not hang on the
    // order in which the members were written.
    for (const auto& payload : f.events_named(name)) out.push_back(json(payload));
    return out;
  }

  // Returns every settlement of the run and not just the first, so that callers can check that
  // there is exactly one.
  std::vector<json> settled_events(const std::string& id) {
    std::vector<json> out;
    for (const auto& payload : page_events())
      if (payload["executionId"] == id && payload["event"]["kind"] == "settled") out.push_back(payload);
    return out;
  }

  // Polls until the first settlement or the limit. A timeout is recorded as a failed expectation
  // and gives a null JSON value, so the caller's later checks fail instead of reading past an
  // empty list.
  json wait_settled(const std::string& id, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (settled_events(id).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    auto settled = settled_events(id);
    EXPECT_EQ(settled.size(), 1u) << id;
    return settled.empty() ? json() : settled.front();
  }

  // The lines the stand-in agent reports it got, of one command type.
  std::vector<json> seen(const std::string& type) {
    // Needs watch() to have been called first. Returns as soon as one line matches, with all
    // matches up to then, or an empty list after 5 seconds.
    std::vector<json> out;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The lock is held for the copy and released before the sleep, or the watcher could not add
    // the line being waited for.
    do {
      out.clear();
      {
        // The watcher appends meanwhile.
        std::lock_guard lock(seen_mutex);
        for (const auto& payload : seen_lines)
          if (payload["type"] == type) out.push_back(payload);
      }
      if (!out.empty()) break;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return out;
  }

  // Collects the stand-in's "command_seen" lines from the process's envelopes.
  void watch(const PiProcessKey& key) {
    auto process = run(service()->supervisor().process(key));
    ASSERT_TRUE(process);
    // The subscription is made in the capture, on the test's own thread, before the new thread
    // starts. Commands sent after watch() returns are therefore covered, however late the thread
    // gets going.
    watcher = std::jthread([this, receiver = (*process)->events.subscribe()]() mutable {
      for (;;) {
        // The loop does not look at the jthread's stop request, so the thread can be joined only
        // after the agent's stream has closed. The shutdown in TearDown sees to that before the
        // members are destroyed.
        auto next = storage::testing::run_task(harness.runtime(), receiver.receive());
        if (!next) {
          // A closed stream ends the thread. Any other error, such as having fallen behind the
          // broadcast, costs some envelopes but the loop reads on.
          if (std::holds_alternative<runtime::Closed>(next.error())) return;
          continue;
        }
        if (next->payload.value("type", "") != "command_seen") continue;
        std::lock_guard lock(seen_mutex);
        seen_lines.push_back(next->payload["line"]);
      }
    });
  }

  // For commands that are expected to fail: an accepted command fails the test here. An answer
  // without a code gives an empty string, which matches none of the expected codes.
  std::string fault_code(const std::string& command, json args) {
    auto answer = harness.call(command, std::move(args));
    EXPECT_TRUE(answer && !answer->ok) << command;
    return answer && answer->value.is_object() ? answer->value.value("code", "") : "";
  }

  // Values come back as text, so an SQL comparison that holds reads as "1".
  std::string row(const std::string& sql) { return f.providers.scalar(sql); }

  // Waits until at least `count` dialogs reached the page.
  std::vector<json> dialogs(std::size_t count) {
    // The count runs from the start of the test and not from the last call: two prompts with two
    // requests each need dialogs(4). On timeout it returns what there is, so callers check the
    // size.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (page_events("agent:extension-ui-request").size() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    return page_events("agent:extension-ui-request");
  }

  // Returns once the event pump has handled everything the agent sent so
  // far: a command's echo is the agent's last line, and the pump takes the
  // lines in order.
  void pump_caught_up(const PiProcessKey& key, const std::string& run_id) {
    // Subscribes before the echo command is sent; the other way round, the answer could pass
    // before anyone listens.
    auto events = run(service()->supervisor().process(key)).value()->events.subscribe();
    ASSERT_TRUE(run(service()->supervisor().send_official_command(key, {{"type", "get_commands"}, {"id", "echo"}},
                                                                 std::nullopt)));
    // 0 means that the echo has not been seen yet. Once it has, its sequence number is the mark
    // the pump must reach.
    std::uint64_t echo = 0;
    while (echo == 0) {
      auto envelope = run(events.receive());
      ASSERT_TRUE(envelope);
      if (envelope->payload.value("type", "") == "command_seen" && envelope->payload["line"]["id"] == "echo")
        echo = envelope->sequence;
    }
    const auto handled = [&] {
      // The pump notes the last sequence it handled on the tracked run, so run_id must name a run
      // that it is still following. Being past the echo counts as well, as more lines may have
      // come since.
      auto tracked = run(service()->tracked_run(run_id));
      return tracked && tracked->last_event_sequence >= echo;
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!handled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(handled()) << "the pump never reached the echo";
  }

  // Kept as a member because set_run_limits takes the whole set: a test changes one value and
  // hands all of them over again.
  service::RunLimits limits;
  // Declared before the service fixture, which is built on this runtime, and so destroyed after
  // it.
  orvane::testing::DispatchHarness harness;
  testing::ServiceFixture f{harness.runtime()};
  storage::testing::TempDir dir;
  std::mutex seen_mutex;
  std::vector<json> seen_lines;
  // Declared last so that it is joined first, while the mutex and the list it writes to still
  // exist.
  std::jthread watcher;
};

TEST_F(RunLifecycleTest, AReplyIsProjectedAndSettlesTheRun) {
  auto key = start_agent();
  track("run-1", key);
  prompt(key, "reply", "run-1");
  auto settled = wait_settled("run-1");

  std::vector<std::string> phases;
  for (const auto& payload : page_events()) {
    if (payload["executionId"] != "run-1") continue;
    EXPECT_EQ(payload["version"], "agent.event.v1");
    EXPECT_EQ(payload["requestId"], "run-1");
    EXPECT_EQ(payload["sessionId"], "chat-1");
    const auto& event = payload["event"];
    // Only the assistant's messages count here; the user's own message also gives events, which
    // would mix into the phases.
    if (event["kind"] == "message" && event["role"] == "assistant") phases.push_back(event["phase"]);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"start", "update", "update", "end"}));
  // The settlement must be the last thing the page hears of the run.
  EXPECT_EQ(page_events().back(), settled);
  EXPECT_EQ(settled["event"]["status"], "completed");
  const auto& summary = settled["event"]["summary"];
  EXPECT_EQ(summary["messageCount"], 1);
  // One message was counted, which gives 10000 + 1. The finalisation test below covers the other
  // ways to this number.
  EXPECT_EQ(settled["sequence"], 10001);
  EXPECT_EQ(summary["usage"], json::parse(R"({"inputTokens":10,"outputTokens":5,"totalTokens":15,)"
                                          R"("cacheReadTokens":0,"cacheWriteTokens":0,"modelCallCount":1})"));
  EXPECT_TRUE(summary["fault"].is_null());

  EXPECT_EQ(row("SELECT content FROM chat_messages WHERE id = 'a-run-1'"), "Hello");
  auto metadata = json::parse(row("SELECT metadata FROM chat_messages WHERE id = 'a-run-1'"));
  // Compares the complete set of keys, so a member added to or dropped from the stored metadata
  // shows up here.
  std::vector<std::string> keys;
  for (const auto& item : metadata.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"agentExecutionId", "agentRunSummary", "durationMs", "fault", "runtime",
                                            "runtimeVersion"}));
  EXPECT_TRUE(metadata["fault"].is_null());
  EXPECT_EQ(metadata["runtime"], "pi");
  EXPECT_EQ(metadata["runtimeVersion"], "0.82.1");
  // The same usage figures must end up in three places: the page's summary, the message row and
  // the run row.
  EXPECT_EQ(json::parse(row("SELECT token_usage FROM chat_messages WHERE id = 'a-run-1'")), summary["usage"]);
  EXPECT_EQ(json::parse(row("SELECT usage_json FROM agent_runs WHERE id = 'run-1'")), summary["usage"]);
  // The page's completed is stored as settled. The dash stands for a missing error category, and
  // the two ones say that an end time is set and that the first event's sequence lies below the
  // last one's.
  EXPECT_EQ(row("SELECT status || '/' || IFNULL(error_category, '-') || '/' || (completed_at IS NOT NULL) || '/' || "
                "(first_event_sequence < last_event_sequence) FROM agent_runs WHERE id = 'run-1'"),
            "settled/-/1/1");
  // The database's own time text, like every other writer of the column.
  EXPECT_EQ(row("SELECT completed_at = datetime(completed_at) FROM agent_runs WHERE id = 'run-1'"), "1");
  // The session has gone from busy to ready, and its leaf is the assistant's entry, the later of
  // the two that the message rows are linked to below.
  EXPECT_EQ(row("SELECT status || '/' || current_leaf_entry_id || '/' || projection_cursor FROM agent_sessions"),
            "ready/e-assistant/2");
  EXPECT_EQ(row("SELECT agent_entry_id FROM chat_messages WHERE id = 'u-run-1'"), "e-user");
  EXPECT_EQ(row("SELECT agent_entry_id FROM chat_messages WHERE id = 'a-run-1'"), "e-assistant");

  // A second finalisation writes and emits nothing.
  const auto events_before = page_events().size();
  // Puts the row back by hand, so that a second write would be visible. The repeated call asks for
  // a different outcome and still reports success, but the row must stay as set here.
  f.providers.exec("UPDATE agent_runs SET status = 'running' WHERE id = 'run-1'");
  ASSERT_TRUE(run(service()->finalize_run("run-1", "failed", "unexpected_exit")));
  EXPECT_EQ(page_events().size(), events_before);
  EXPECT_EQ(row("SELECT status FROM agent_runs WHERE id = 'run-1'"), "running");
}

TEST_F(RunLifecycleTest, FinalisationDecidesStatusCategoryFaultAndSequence) {
  // The recorded fields are placed on the tracked run, as if the agent's events had left them
  // there. The requested status and stop are the arguments of finalize_run.
  struct Case {
    std::string name;
    std::optional<std::string> recorded_stop, recorded_category;
    std::string requested;
    std::optional<std::string> stop;
    std::array<std::uint64_t, 4> counts;  // messages, tools, compactions, retries
    std::uint64_t last_sequence;
    // The same outcome has two names: completed on the page is settled in the database, and
    // cancelled is aborted. Only failed is spelled alike in both.
    std::string status, runs_status;
    json category, fault;
    std::uint64_t sequence;
  };
  // What was recorded outweighs what is requested: a completed request turns into failed after a
  // recorded error and into cancelled after a recorded abort. A forced termination makes a cancel
  // count as failed. The fault follows from the category, so rate_limited gives 2201 and an error
  // without one gives 2202. A cancelled run carries no fault, even with the category network.
  const std::vector<Case> cases = {
      {"rate limited", "error", "rate_limited", "completed", std::nullopt, {3, 2, 0, 1}, 5, "failed", "failed",
       "rate_limited", "OVX-LLM-2201", 10006},
      {"error without text", "error", std::nullopt, "completed", std::nullopt, {0, 0, 0, 0}, 0, "failed", "failed",
       nullptr, "OVX-LLM-2202", 10000},
      {"forced kill while cancelling", std::nullopt, std::nullopt, "cancelled", "forced_termination", {1, 0, 0, 0}, 0,
       "failed", "failed", "forced_termination", "OVX-AGENT-3103", 10001},
      {"graceful cancel keeps a recorded category", std::nullopt, "network", "cancelled", "aborted", {0, 0, 0, 0}, 0,
       "cancelled", "aborted", "network", nullptr, 10000},
      {"aborted by the agent", "aborted", std::nullopt, "completed", std::nullopt, {0, 0, 0, 0}, 0, "cancelled",
       "aborted", nullptr, nullptr, 10000},
      {"rejected prompt", std::nullopt, std::nullopt, "failed", "prompt_rejected", {0, 0, 0, 0}, 0, "failed", "failed",
       "runtime_protocol", "OVX-AGENT-3102", 10000},
      {"never behind the last envelope", std::nullopt, std::nullopt, "completed", std::nullopt, {2, 0, 0, 0}, 12000,
       "completed", "settled", nullptr, nullptr, 12001},
  };
  // No process is started for this key: finalisation needs just the tracked run and the database
  // rows.
  auto key = *PiProcessKey::make("chat-1", "/tmp", "openai", std::nullopt, std::string(64, 'a'),
                                 chat::ChatPermissionMode::Default);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "fin-" + std::to_string(++n);
    track(id, key);
    // This is a copy, so the changes below count only after track_run has stored it again.
    auto tracked = *run(service()->tracked_run(id));
    tracked.stop_reason = c.recorded_stop;
    tracked.error_category = c.recorded_category;
    tracked.summary.message_count = c.counts[0];
    tracked.summary.tool_call_count = c.counts[1];
    tracked.summary.compaction_count = c.counts[2];
    tracked.summary.retry_count = c.counts[3];
    tracked.last_event_sequence = c.last_sequence;
    run(service()->track_run(id, tracked));
    ASSERT_TRUE(run(service()->finalize_run(id, c.requested, c.stop)));

    auto settled = settled_events(id);
    ASSERT_EQ(settled.size(), 1u);
    // The number is the larger of 10000 plus the four counts and the last sequence plus one.
    // Counts of 3, 2, 0 and 1 give 10006, which beats 5 + 1; with two messages and a last sequence
    // of 12000, 12001 beats 10002. The settlement thus sorts behind everything the page already
    // has.
    EXPECT_EQ(settled[0]["sequence"], c.sequence);
    const auto& summary = settled[0]["event"]["summary"];
    EXPECT_EQ(summary["status"], c.status);
    EXPECT_EQ(summary["fault"].is_null() ? json(nullptr) : summary["fault"]["code"], c.fault);
    EXPECT_TRUE(summary["usage"].is_null());
    EXPECT_EQ(row("SELECT status FROM agent_runs WHERE id = '" + id + "'"), c.runs_status);
    EXPECT_EQ(row("SELECT IFNULL(error_category, 'null') FROM agent_runs WHERE id = '" + id + "'"),
              c.category.is_null() ? "null" : c.category.get<std::string>());
    // A run without usage must leave a real SQL NULL and not the JSON text null.
    EXPECT_EQ(row("SELECT token_usage IS NULL FROM chat_messages WHERE id = 'a-" + id + "'"), "1");
  }
}

TEST_F(RunLifecycleTest, ABurstOfEnvelopesStillSettlesTheRun) {
  auto key = start_agent();
  track("run-burst", key);
  prompt(key, "burst", "run-burst");
  // Gets a longer limit than the other tests because the pump has to work through the whole burst
  // before it reaches the end.
  auto settled = wait_settled("run-burst", 60s);
  // Far more envelopes than the process broadcast holds, most costing a
  // write: only deltas may be skipped, every tool event arrives.
  EXPECT_EQ(settled["event"]["status"], "completed");
  EXPECT_EQ(settled["event"]["summary"]["toolCallCount"], 300);
  EXPECT_EQ(settled["event"]["summary"]["messageCount"], 1);
  int tool_events = 0;
  for (const auto& payload : page_events())
    if (payload["executionId"] == "run-burst" && payload["event"]["kind"] == "tool") ++tool_events;
  // Each tool call gives two page events, so 300 calls make 600. A single lost envelope would
  // lower the number.
  EXPECT_EQ(tool_events, 600);
  // The stored text must be complete even if some of the deltas were skipped on the way.
  EXPECT_EQ(row("SELECT content FROM chat_messages WHERE id = 'a-run-burst'"), "done");
  EXPECT_EQ(row("SELECT status FROM agent_runs WHERE id = 'run-burst'"), "settled");
}

TEST_F(RunLifecycleTest, APlanBeingCarriedOutHoldsBackTheSettlement) {
  auto key = start_agent();
  track("run-plan", key);
  prompt(key, "plan", "run-plan");
  // Without this wait the next check would prove nothing: an empty list could just mean that the
  // pump had not got that far.
  pump_caught_up(key, "run-plan");
  EXPECT_TRUE(settled_events("run-plan").empty());
  // This state on the tracked run is what tells a reply that ended in the middle of a plan from a
  // finished run.
  EXPECT_EQ(run(service()->tracked_run("run-plan"))->plan_state, "executing");
  EXPECT_EQ(run(service()->tracked_run("run-plan"))->summary.status, "running");
}

TEST_F(RunLifecycleTest, AnAgentThatExitsFailsItsRunningRunsAndLeavesCancellingOnes) {
  auto key = start_agent();
  track("run-exit", key);
  // A second run of the same process, already being cancelled. Its settlement is left to the
  // cancellation, so the exit must not settle it as failed.
  track("run-cancelling", key, "cancelling");
  prompt(key, "exit-mid", "run-exit");
  auto settled = wait_settled("run-exit");
  const auto& summary = settled["event"]["summary"];
  EXPECT_EQ(summary["status"], "failed");
  EXPECT_EQ(summary["stopReason"], "unexpected_exit");
  EXPECT_EQ(summary["fault"]["code"], "OVX-AGENT-3103");
  EXPECT_EQ(row("SELECT status || '/' || error_category FROM agent_runs WHERE id = 'run-exit'"),
            "failed/unexpected_exit");
  // Once the pump has ended, the handling of the exit is over, so a cancelling status read now is
  // final and not just early.
  wait_pumps_ended();
  EXPECT_EQ(run(service()->tracked_run("run-cancelling"))->summary.status, "cancelling");
}

TEST_F(RunLifecycleTest, CancellationSettlesGracefullyOrByForce) {
  auto key = start_agent();
  track("run-a", key);
  // This scenario does not finish by itself, so the run is still going when the cancel comes.
  prompt(key, "hang", "run-a");
  auto cancelled = harness.call("agent_runtime_cancel", {{"executionId", "run-a"}});
  ASSERT_TRUE(cancelled && cancelled->ok) << (cancelled ? cancelled->value.dump() : "");
  EXPECT_EQ(cancelled->value["status"], "cancelled");
  EXPECT_EQ(cancelled->value["stopReason"], "aborted");
  EXPECT_TRUE(cancelled->value["fault"].is_null());
  // The words swap places between the two records: the summary has status cancelled and stop
  // reason aborted, while the row has status aborted and category cancelled.
  EXPECT_EQ(row("SELECT status || '/' || error_category FROM agent_runs WHERE id = 'run-a'"), "aborted/cancelled");
  // The command's answer and the settled event must carry the same summary. The wait also checks
  // that cancelling settled the run just once.
  EXPECT_EQ(json(cancelled->value), wait_settled("run-a")["event"]["summary"]);
  // A settled run comes back unchanged.
  EXPECT_EQ(harness.call("agent_runtime_cancel", {{"executionId", "run-a"}})->value["status"], "cancelled");

  // An abort that is never answered waits out the grace.
  limits.abort_grace = 200ms;
  service()->set_run_limits(limits);
  track("run-b", key);
  prompt(key, "ignore-abort", "run-b");
  auto forced = harness.call("agent_runtime_cancel", {{"executionId", "run-b"}});
  ASSERT_TRUE(forced && forced->ok);
  // A run ended by force counts as failed and has a fault, although the user asked for the cancel;
  // compare run-a, which ended gracefully without one.
  EXPECT_EQ(forced->value["status"], "failed");
  EXPECT_EQ(forced->value["stopReason"], "forced_termination");
  EXPECT_EQ(forced->value["fault"]["code"], "OVX-AGENT-3103");
  EXPECT_EQ(row("SELECT status FROM agent_runs WHERE id = 'run-b'"), "failed");

  EXPECT_EQ(fault_code("agent_runtime_cancel", {{"executionId", "never-started"}}), "OVX-CORE-9001");
}

// The page takes a run event as "this run is going on": what the agent still
// sends of a stopped reply after its settlement must not reach it.
TEST_F(RunLifecycleTest, TheTailOfAStoppedReplyStaysOffThePage) {
  auto key = start_agent();
  track("run-t", key);
  prompt(key, "tail", "run-t");
  auto cancelled = harness.call("agent_runtime_cancel", {{"executionId", "run-t"}});
  ASSERT_TRUE(cancelled && cancelled->ok) << (cancelled ? cancelled->value.dump() : "");
  EXPECT_EQ(cancelled->value["status"], "cancelled");
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The session's leaf entry moves to e-tail when the pump has handled the end of the stopped
  // reply. Only from then on does the lack of further page events mean anything.
  while (row("SELECT IFNULL(current_leaf_entry_id, '') FROM agent_sessions WHERE id = 'as-1'") != "e-tail" &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(row("SELECT current_leaf_entry_id FROM agent_sessions WHERE id = 'as-1'"), "e-tail");
  std::vector<std::string> kinds;
  for (const auto& payload : page_events())
    if (payload["executionId"] == "run-t") kinds.push_back(payload["event"]["kind"]);
  ASSERT_FALSE(kinds.empty());
  // The tail was projected into the database, as the leaf entry shows, yet the settlement is still
  // the last event the page got.
  EXPECT_EQ(kinds.back(), "settled");
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "settled"), 1);
}

TEST_F(RunLifecycleTest, ACancelWhoseAgentIsGoneStillSettlesTheRun) {
  // A key no process runs under: the agent is gone before the abort.
  auto key = *PiProcessKey::make("chat-1", "/tmp", "openai", std::nullopt, std::string(64, 'c'),
                                 chat::ChatPermissionMode::Default);
  track("run-gone", key);
  // The command itself fails because there is no process to send the abort to. The run is settled
  // all the same, or it would stay active for good and block the session's next start.
  EXPECT_EQ(fault_code("agent_runtime_cancel", {{"executionId", "run-gone"}}), "OVX-RUNTIME-3001");
  auto summary = wait_settled("run-gone")["event"]["summary"];
  EXPECT_EQ(summary["status"], "failed");
  EXPECT_EQ(summary["stopReason"], "unexpected_exit");
}

TEST_F(RunLifecycleTest, SteeringAndFollowUpReachOnlyActiveRuns) {
  auto key = start_agent();
  // Must come before the commands, since the watcher gets only what is sent after it has
  // subscribed.
  watch(key);
  track("run-s", key);
  prompt(key, "hang", "run-s");
  const auto request = [](std::string id, std::string message) {
    return json{{"request", {{"executionId", std::move(id)}, {"message", std::move(message)}}}};
  };
  auto steered = harness.call("agent_runtime_steer", request("run-s", "  go left "));
  ASSERT_TRUE(steered && steered->ok) << (steered ? steered->value.dump() : "");
  ASSERT_EQ(seen("steer").size(), 1u);
  // The blanks around the text arrive untouched: trimming serves the test for emptiness and does
  // not change what is sent.
  EXPECT_EQ(seen("steer")[0]["message"], "  go left ");
  ASSERT_TRUE(harness.call("agent_runtime_follow_up", request("run-s", "then right"))->ok);
  EXPECT_EQ(seen("follow_up").size(), 1u);
  ASSERT_TRUE(harness.call("agent_runtime_abort_retry", {{"executionId", "run-s"}})->ok);
  EXPECT_EQ(seen("abort_retry").size(), 1u);

  // An empty message and an unknown run give the same code, so these two lines cannot tell which
  // check refused the request. The call to the service at the end of the test can.
  EXPECT_EQ(fault_code("agent_runtime_steer", request("unknown", " \t\n")), "OVX-CORE-9001");
  EXPECT_EQ(fault_code("agent_runtime_steer", request("unknown", "x")), "OVX-CORE-9001");

  // Once settled, the process's run id is not moved back to this run.
  ASSERT_TRUE(run(service()->finalize_run("run-s", "completed", std::nullopt)));
  // Calls the service directly because the detail text is compared here, and fault_code returns
  // just the code.
  auto settled_steer = run(service()->steer({"run-s", "late"}));
  ASSERT_FALSE(settled_steer);
  EXPECT_EQ(settled_steer.error().detail(), "agent run has already settled");
  auto settled_retry = run(service()->abort_retry("run-s"));
  ASSERT_FALSE(settled_retry);
  EXPECT_EQ(settled_retry.error().detail(), "agent run has already settled");
  // Both the run and the text are bad, and the complaint is about the text, so the message is
  // checked before the run is looked up.
  auto blank = run(service()->follow_up({"nobody", "   "}));
  EXPECT_EQ(blank.error().detail(), "queued agent message must not be empty");
}

TEST_F(RunLifecycleTest, AgentDialogsWaitForTheirAnswerFromTheirSession) {
  auto key = start_agent();
  watch(key);
  // Sent without a run, which is why the requests below carry bootstrap as their execution id. The
  // scenario sends two: a dialog, d1, that wants an answer, and an editor text that wants none.
  prompt(key, "dialog", std::nullopt);
  auto requests = dialogs(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["version"], "agent.extension_ui.v1");
  EXPECT_EQ(requests[0]["executionId"], "bootstrap");
  EXPECT_EQ(requests[0]["sessionId"], "chat-1");
  EXPECT_EQ(requests[0]["extensionId"], "pi-extension");
  EXPECT_EQ(requests[0]["title"], "Run it?");
  EXPECT_EQ(requests[1]["method"], "setEditorText");

  struct AnswerCase {
    json response;
    std::optional<std::string> session;
    std::string error;  // empty: accepted
  };
  // The order matters, as the cases share one dialog. The refused answers must leave d1 waiting,
  // so that the fourth is accepted; that one uses it up, and the same answer then fails. An answer
  // without a value is refused before its id is looked up. A wrong session gets the same error as
  // an id that is not waiting.
  const std::vector<AnswerCase> cases = {
      {{{"id", "unknown"}}, std::nullopt, "extension UI response has no value"},
      {{{"id", "e1"}, {"value", "x"}}, std::nullopt, "extension UI request is no longer pending"},
      {{{"id", "d1"}, {"cancelled", false}}, "chat-other", "extension UI request is no longer pending"},
      {{{"id", "d1"}, {"cancelled", false}}, "chat-1", ""},
      {{{"id", "d1"}, {"cancelled", false}}, std::nullopt, "extension UI request is no longer pending"},
  };
  for (const auto& c : cases) {
    auto response = product::read_extension_ui_response(c.response);
    ASSERT_TRUE(response);
    auto answered = run(service()->respond_extension_ui(*response, c.session));
    EXPECT_EQ(answered ? std::string() : answered.error().detail(), c.error) << c.response.dump();
  }
  auto forwarded = seen("extension_ui_response");
  // Of the five answers just the accepted one may reach the agent.
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0], json::parse(R"({"type":"extension_ui_response","id":"d1","cancelled":false})"));

  // An asker that has gone keeps its request answerable.
  prompt(key, "dialog", std::nullopt);
  // Two requests from the first prompt and two from this one.
  ASSERT_EQ(dialogs(4).size(), 4u);
  ASSERT_TRUE(run(service()->supervisor().remove(key)));
  EXPECT_EQ(fault_code("agent_extension_ui_respond", {{"response", {{"id", "d1"}, {"confirmed", true}}}}),
            "OVX-RUNTIME-3001");
  // The same error as before, and not the one for a request that is no longer pending: the failed
  // delivery did not use up the dialog.
  auto again = run(service()->respond_extension_ui({"d1", std::nullopt, true, std::nullopt}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().detail(), "no reusable runtime process matches the requested route");
  // Only ids with the provider sign-in prefix go to the sign-in service.
  EXPECT_EQ(fault_code("agent_extension_ui_respond", {{"response", {{"id", "provider-auth"}}}}), "OVX-CORE-9001");
}

TEST_F(RunLifecycleTest, ProjectTrustPromptsWaitForADecision) {
  // A control takes the decision limit it is made with: these wait for their answers.
  limits.trust_decision = 60s;
  service()->set_run_limits(limits);
  auto control = service()->project_trust_control("chat-1");
  control_server::ProjectTrustUiPrompt confirm{"/work/project", "confirm", "Trust this folder?", {}, "Trust?",
                                               std::nullopt, std::nullopt};
  // prompt() does not return until there is a decision, so it waits on a thread of its own while
  // this one plays the page.
  auto waiting = std::async(std::launch::async, [&] { return run(control->prompt(confirm)); });
  auto requests = dialogs(1);
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  const std::string id = request["id"];
  EXPECT_TRUE(id.starts_with("project-trust:"));
  EXPECT_TRUE(request["executionId"].get<std::string>().starts_with("project-trust:"));
  // Both ids start with the same prefix but must differ, so the one cannot be used in place of the
  // other.
  EXPECT_NE(request["executionId"], request["id"]);
  EXPECT_EQ(request["extensionId"], "pi-project-trust");
  EXPECT_EQ(request["cwd"], "/work/project");
  EXPECT_EQ(request["message"], "Trust?");
  // The figure sent to the page does not follow the limit of 60 seconds set above.
  EXPECT_EQ(request["timeout"], 600000);

  // The fields are id, value, confirmed and cancelled. An agent dialog accepts "not cancelled" as
  // an answer, but a trust prompt needs a yes or no, so this is refused and the prompt goes on
  // waiting.
  auto undecided = run(service()->respond_extension_ui({id, std::nullopt, std::nullopt, false}));
  ASSERT_FALSE(undecided);
  EXPECT_EQ(undecided.error().detail(), "project trust response has no decision");
  EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout);
  // A no is a decision too: the result is not cancelled and has confirmed set to false.
  ASSERT_TRUE(run(service()->respond_extension_ui({id, std::nullopt, false, std::nullopt})));
  auto decision = waiting.get();
  ASSERT_TRUE(decision);
  EXPECT_FALSE(decision->cancelled);
  EXPECT_EQ(decision->confirmed, false);

  // A notification asks nothing and leaves no entry.
  control_server::ProjectTrustUiPrompt notify{"/w", "notify", "Note", {}, std::nullopt, std::nullopt, std::nullopt};
  // Needs no second thread, because a notification returns without waiting for the page.
  auto told = run(control->prompt(notify));
  ASSERT_TRUE(told);
  EXPECT_FALSE(told->cancelled);
  EXPECT_EQ(page_events("agent:extension-ui-request").back()["notifyType"], "info");
  const std::string notify_id = page_events("agent:extension-ui-request").back()["id"];
  EXPECT_EQ(run(service()->respond_extension_ui({notify_id, "x", std::nullopt, std::nullopt})).error().detail(),
            "extension UI request is no longer pending");

  // Cancelling a session's prompts answers them and leaves other sessions' waiting.
  auto other = service()->project_trust_control("chat-2");
  auto mine = std::async(std::launch::async, [&] { return run(control->prompt(confirm)); });
  auto theirs = std::async(std::launch::async, [&] { return run(other->prompt(confirm)); });
  // Four in all: the first confirmation, the notification and the two prompts just started.
  auto asked = dialogs(4);
  ASSERT_EQ(asked.size(), 4u);
  // The result is the number of prompts cancelled. chat-1 has just one waiting, since its earlier
  // ones are answered or asked nothing.
  EXPECT_EQ(run(service()->cancel_pending_project_trust_requests("chat-1")), 1u);
  auto cancelled = mine.get();
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->cancelled);
  EXPECT_EQ(theirs.wait_for(0ms), std::future_status::timeout);
  // The two prompts start on separate threads and may arrive in either order, so the session id
  // decides which one this is.
  const auto& their_request = asked[2]["sessionId"] == "chat-2" ? asked[2] : asked[3];
  ASSERT_EQ(their_request["sessionId"], "chat-2");
  ASSERT_TRUE(run(service()->respond_extension_ui({their_request["id"], std::nullopt, true, std::nullopt})));
  auto decided = theirs.get();
  ASSERT_TRUE(decided);
  EXPECT_FALSE(decided->cancelled);
  EXPECT_EQ(decided->confirmed, true);

  // No decision within a shortened limit.
  limits.trust_decision = 100ms;
  service()->set_run_limits(limits);
  // The control is made after the limit was changed, as it keeps the one it was created with.
  // Running out of time is an error and not a cancelled decision.
  auto late = run(service()->project_trust_control("chat-1")->prompt(confirm));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().detail(), "project trust decision timed out");
}

// A request is stored before it reaches the page: an answer the page gives
// while it is still being told finds it, for an agent dialog and for a
// project-trust prompt alike.
TEST_F(RunLifecycleTest, AnAnswerGivenAsItsRequestReachesThePageFindsIt) {
  limits.trust_decision = 10s;
  service()->set_run_limits(limits);
  // Set before anything emits; "" for an accepted answer.
  auto outcomes = std::make_shared<std::vector<std::string>>();
  f.shell.on_emit = [this, outcomes](std::string_view event, const nlohmann::ordered_json& payload) {
    // The editor text that comes with the dialog wants no answer, so just the confirmations are
    // answered.
    if (event != "agent:extension-ui-request" || payload.value("method", std::string()) != "confirm") return;
    const std::string id = payload.value("id", std::string());
    // "Not cancelled" is enough for an agent dialog. A trust prompt would refuse it as undecided,
    // so it gets a yes instead.
    product::ExtensionUiResponse response{id, std::nullopt, std::nullopt, false};
    if (id.starts_with("project-trust:")) response = {id, std::nullopt, true, std::nullopt};
    // The emitting task waits here, so the request is not on the page yet.
    auto answer = storage::testing::start_task(harness.runtime(), service()->respond_extension_ui(response));
    std::string outcome = "no answer";
    if (answer.wait_for(10s) == std::future_status::ready) {
      auto answered = answer.get();
      outcome = answered ? "" : answered.error().detail();
    }
    // Taken only after the wait is over, because the watcher needs the same mutex to record lines.
    std::lock_guard lock(seen_mutex);
    outcomes->push_back(std::move(outcome));
  };

  auto key = start_agent();
  watch(key);
  prompt(key, "dialog", std::nullopt);
  ASSERT_EQ(dialogs(2).size(), 2u);
  auto forwarded = seen("extension_ui_response");
  // The answer given from inside the hook went on to the agent, once.
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0]["id"], "d1");

  control_server::ProjectTrustUiPrompt confirm{"/work/project", "confirm", "Trust this folder?", {}, "Trust?",
                                               std::nullopt, std::nullopt};
  auto decision = run(service()->project_trust_control("chat-1")->prompt(confirm));
  ASSERT_TRUE(decision) << decision.error().detail();
  EXPECT_EQ(decision->confirmed, true);
  std::lock_guard lock(seen_mutex);
  // One empty text for the agent dialog and one for the trust prompt: both answers found their
  // request.
  EXPECT_EQ(*outcomes, (std::vector<std::string>{"", ""}));
}

TEST_F(RunLifecycleTest, RunStartRefusesBeforeWritingAnything) {
  // The two message ids are new, so a start that wrote its rows too early would raise the counts
  // compared below.
  const auto request = [](std::string prompt) {
    return json{{"request",
                 {{"sessionId", "chat-1"},
                  {"prompt", std::move(prompt)},
                  {"modelRoute", {{"accessMode", "managed"}, {"providerId", "orvane"}, {"modelId", "m"}}},
                  {"clientUserMessageId", "u-new"},
                  {"clientAssistantMessageId", "a-new"}}}};
  };
  auto key = *PiProcessKey::make("chat-1", "/tmp", "openai", std::nullopt, std::string(64, 'a'),
                                 chat::ChatPermissionMode::Default);
  struct Case {
    std::string name;
    std::string prompt;
    std::optional<std::string> tracked_status;  // a run of the session already in the map
    std::string code;
    std::string detail;
  };
  // The cases follow the order of the checks: the text, then an active run of the session, then
  // the binding. An empty detail means that just the code is compared.
  const std::vector<Case> cases = {
      {"blank prompt", " \t\n ", std::nullopt, "OVX-CORE-9001", "agent prompt must not be empty"},
      {"a run is running", "hi", "running", "OVX-AGENT-3101", ""},
      // A cancelling run does not block: the start goes on to the binding.
      {"the only run is cancelling", "hi", "cancelling", "OVX-RUNTIME-3001", "agent session is not bound"},
      {"not bound", "hi", std::nullopt, "OVX-RUNTIME-3001", "agent session is not bound"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "start-" + std::to_string(++n);
    if (c.tracked_status) track(id, key, *c.tracked_status);
    // Counted after track(), which adds rows of its own; counted earlier, they would look like
    // rows written by the refused start.
    const auto messages = row("SELECT COUNT(*) FROM chat_messages");
    const auto runs = row("SELECT COUNT(*) FROM agent_runs");
    EXPECT_EQ(fault_code("agent_runtime_run", request(c.prompt)), c.code);
    // The same request goes in a second time, straight to the service, as the dispatcher's answer
    // is checked just for its code. The counts below therefore cover both attempts.
    if (!c.detail.empty()) {
      auto product_request = product::read_run_request(request(c.prompt)["request"]);
      ASSERT_TRUE(product_request);
      auto started = run(service()->run(std::move(*product_request)));
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().detail(), c.detail);
    }
    EXPECT_EQ(row("SELECT COUNT(*) FROM chat_messages"), messages);
    EXPECT_EQ(row("SELECT COUNT(*) FROM agent_runs"), runs);
    // Settles the run of this case, or the running one would still be active and block the start
    // in the cases that follow.
    if (c.tracked_status) {
      ASSERT_TRUE(run(service()->finalize_run(id, "failed", "unexpected_exit")));
    }
  }
}

}  // namespace
}  // namespace orvane::agent_runtime

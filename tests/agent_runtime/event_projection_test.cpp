// The projection's rows written behind the page, over a real database file
// whose write actor a gate holds after a commit, as a slow disk's sync would:
// envelopes reach the page, in order, while their rows wait; the settlement
// waits for its own row and with it every earlier one; and a process killed
// with rows unwritten leaves its run for the stale-lease pass to settle.
// The killed process is this test binary re-run on the child test below.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "agent_runtime/service.hpp"
#include "fakes/fake_shell.hpp"
#include "storage/engine.hpp"
#include "storage/storage_test_support.hpp"
#include "support/child_test.hpp"
#include "tools/registry/default_tool_registry.hpp"
#include "util/uuid.hpp"

namespace orvane::agent_runtime {
namespace {

namespace fs = std::filesystem;
namespace st = storage::testing;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kDirEnv = "ORVANE_PROJECTION_CRASH_DIR";

json assistant(const std::string& text) {
  return {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", text}}}}, {"stopReason", "stop"},
          {"usage", {{"input", 10}, {"output", 5}}}};
}

// A reply as the agent streams it, up to its settlement.
std::vector<json> reply_frames(const std::string& text) {
  return {{{"type", "agent_start"}},
          {{"type", "turn_start"}, {"turnIndex", 0}},
          {{"type", "message_start"}, {"message", {{"role", "assistant"}, {"content", json::array()}}}},
          {{"type", "message_update"}, {"assistantMessageEvent", {{"type", "text_delta"}, {"delta", text}}}},
          {{"type", "message_end"}, {"message", assistant(text)}},
          {{"type", "entry_appended"}, {"entry", {{"id", "e-" + text}, {"message", {{"role", "assistant"}}}}}},
          {{"type", "tool_execution_start"}, {"toolCallId", "t1"}, {"toolName", "read"}},
          {{"type", "tool_execution_end"}, {"toolCallId", "t1"}, {"toolName", "read"}, {"isError", false}},
          {{"type", "turn_end"}, {"turnIndex", 0}},
          {{"type", "agent_end"}, {"messages", json::array({assistant(text)})}}};
}
const json kSettled = {{"type", "agent_settled"}};

// The service over a database whose write actor the gate can hold, with the
// rows and tracked state of one chat's runs as run start leaves them.
class Projection {
 public:
  explicit Projection(const fs::path& dir) {
    storage = st::run_task(rt, storage::StorageEngine::init(dir, {}, gate.hook())).value();
    service = service::AgentRuntimeService::create({rt, shell}, storage, nullptr, nullptr,
                                                   tools::registry::DefaultToolRegistry::create());
    key = *supervisor::PiProcessKey::make("chat-1", "/tmp", "openai", std::nullopt, std::string(64, 'a'),
                                          chat::ChatPermissionMode::Default);
  }
  ~Projection() { gate.open(); }

  void start_run(const std::string& id) {
    std::vector<service::Statement> rows = {
        {"INSERT OR IGNORE INTO chat_sessions (id, status) VALUES ('chat-1', 'active')", {}},
        {"INSERT OR IGNORE INTO agent_sessions (id, chat_session_id, runtime_session_id, runtime_session_path, "
         "working_directory, provider_id, resource_snapshot_hash, status) VALUES ('as-1', 'chat-1', 'rs-1', "
         "'/tmp/rs', '/tmp', 'openai', 'h', 'busy')",
         {}},
        {"UPDATE agent_sessions SET status = 'busy' WHERE id = 'as-1'", {}},
        {"INSERT INTO chat_messages (id, session_id, role, content) VALUES (?, 'chat-1', 'assistant', '')",
         {"a-" + id}},
        {"INSERT INTO agent_runs (id, agent_session_id, assistant_message_id, provider_id, model_id, status, "
         "resource_snapshot_hash) VALUES (?, 'as-1', ?, 'openai', 'm', 'running', 'h')",
         {id, "a-" + id}}};
    ASSERT_TRUE(st::run_task(rt, service->exec_transaction(std::move(rows))));
    service::TrackedRun run;
    run.summary.execution_id = id;
    run.summary.session_id = "chat-1";
    run.summary.status = "running";
    run.summary.runtime_session_id = "rs-1";
    run.process_key = key;
    run.agent_session_id = "as-1";
    run.assistant_message_id = "a-" + id;
    run.liveness = service::RunLiveness::create("2026-01-01T00:00:00+00:00");
    run.started = std::chrono::steady_clock::now();
    st::run_task(rt, service->track_run(id, std::move(run)));
  }

  // Hands one frame of the run to the projection as the pump does; the
  // future is ready once it has been handled.
  std::future<Result<void>> handle(const std::string& run_id, json frame) {
    auto envelope = event::map_pi_event(std::move(frame), util::new_uuid_v4(), "chat-1", run_id, ++sequence,
                                        "2026-01-01T00:00:01+00:00");
    EXPECT_TRUE(envelope);
    return st::start_task(rt, service->handle_host_event(key, std::move(*envelope)));
  }

  // Hands over the frames one after another, each handled within the bound.
  void project(const std::string& run_id, const std::vector<json>& frames) {
    for (const auto& frame : frames) {
      auto handled = handle(run_id, frame);
      ASSERT_EQ(handled.wait_for(20s), std::future_status::ready) << frame.dump() << " waited";
      ASSERT_TRUE(handled.get());
    }
  }

  std::vector<json> page(const std::string& run_id) {
    std::vector<json> out;
    std::lock_guard lock(shell.mutex);
    for (const auto& [name, payload] : shell.events)
      if (name == "agent:event" && payload["executionId"] == run_id) out.push_back(json(payload));
    return out;
  }

  std::string row(const std::string& sql) { return st::scalar(fs::path(storage->db_path()), sql); }

  runtime::Runtime rt{2, 2};
  st::CommitGate gate;
  orvane::testing::FakeShell shell;
  std::shared_ptr<storage::StorageEngine> storage;
  std::shared_ptr<service::AgentRuntimeService> service;
  supervisor::PiProcessKey key;
  std::uint64_t sequence = 0;
};

TEST(EventProjectionTest, EnvelopesReachThePageWhileTheirRowsWaitAndTheSettlementWaitsForThem) {
  st::TempDir dir;
  Projection p(dir.path());
  p.start_run("run-1");
  // Held after the first row's commit, the actor takes no further write.
  const int before = p.gate.commits();
  p.gate.close();
  const auto frames = reply_frames("Hello");
  p.project("run-1", frames);
  ASSERT_TRUE(p.gate.wait_commits(before + 1));
  std::vector<std::string> types;
  for (const auto& payload : p.page("run-1")) types.push_back(payload["event"].value("sourceType", ""));
  std::vector<std::string> sent;
  for (const auto& frame : frames)
    if (frame["type"] != "entry_appended") sent.push_back(frame["type"]);  // a plain entry has no page event
  EXPECT_EQ(types, sent) << "every envelope on the page, in order, none waiting for the disk";

  auto settled = p.handle("run-1", kSettled);
  EXPECT_EQ(settled.wait_for(0s), std::future_status::timeout) << "settled before its row";
  p.gate.open();
  ASSERT_EQ(settled.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(settled.get());
  // The page sees the settlement only now, and the rows are all there.
  const auto page = p.page("run-1");
  ASSERT_EQ(page.back()["event"]["kind"], "settled");
  EXPECT_GT(page.back()["sequence"].get<std::uint64_t>(), page[page.size() - 2]["sequence"].get<std::uint64_t>());
  EXPECT_EQ(p.row("SELECT status || '/' || first_event_sequence || '/' || last_event_sequence FROM agent_runs "
                  "WHERE id = 'run-1'"),
            "settled/1/11");
  EXPECT_EQ(p.row("SELECT content || '/' || agent_entry_id FROM chat_messages WHERE id = 'a-run-1'"), "Hello/e-Hello");
  EXPECT_EQ(p.row("SELECT status || '/' || current_leaf_entry_id FROM agent_sessions"), "ready/e-Hello");
}

// An entry names its reply's role directly or under its data; an entry with
// no role moves the session's leaf and leaves the reply's entry as it was.
TEST(EventProjectionTest, AnEntryFindsItsRoleDirectlyOrUnderItsData) {
  st::TempDir dir;
  Projection p(dir.path());
  p.start_run("run-1");
  const auto entry = [](json body) { return json{{"type", "entry_appended"}, {"entry", std::move(body)}}; };
  const struct {
    json entry;
    std::string message_entry, leaf;
  } cases[] = {
      {{{"id", "e-direct"}, {"message", {{"role", "assistant"}}}}, "e-direct", "e-direct"},
      {{{"id", "e-data"}, {"data", {{"message", {{"role", "assistant"}}}}}}, "e-data", "e-data"},
      {{{"id", "e-plain"}, {"data", {{"message", "text"}}}}, "e-data", "e-plain"},
  };
  for (const auto& c : cases) {
    p.project("run-1", {entry(c.entry)});
    // A write through the same actor answers only after the entry's rows.
    EXPECT_TRUE(st::run_task(p.rt, p.service->exec_transaction({{"SELECT 1", {}}})).has_value());
    EXPECT_EQ(p.row("SELECT agent_entry_id FROM chat_messages WHERE id = 'a-run-1'"), c.message_entry) << c.entry;
    EXPECT_EQ(p.row("SELECT current_leaf_entry_id FROM agent_sessions"), c.leaf) << c.entry;
  }
}

// Settles one run (sequences 1 to 11), then projects a second one (12 to 21)
// with its rows held back, and waits to be killed. Reports "settled" once the
// page has the first run's settlement and "projected <count>" once the
// second's envelopes are on it.
TEST(EventProjectionCrashChild, ProjectsUntilKilled) {
  const char* dir = std::getenv(kDirEnv);
  if (dir == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
  Projection p(dir);
  p.start_run("run-a");
  auto frames = reply_frames("Done");
  frames.push_back(kSettled);
  p.project("run-a", frames);
  ASSERT_EQ(p.page("run-a").back()["event"]["kind"], "settled");
  std::printf("settled\n");
  std::fflush(stdout);
  p.start_run("run-b");
  p.gate.close();
  p.project("run-b", reply_frames("Half"));
  std::printf("projected %zu\n", p.page("run-b").size());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(1s);
}

TEST(EventProjectionTest, AKilledProcessLosesOnlyUnansweredRowsAndItsRunIsSettledAtTheNextStart) {
  st::TempDir dir;
  {
    orvane::testing::ChildTest child("EventProjectionCrashChild.ProjectsUntilKilled", {{kDirEnv, dir.path().string()}});
    ASSERT_TRUE(child.started());
    std::vector<std::string> lines;
    while (auto line = child.next_line()) {
      lines.push_back(*line);
      if (line->starts_with("projected")) break;
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "projected 9");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "settled"), lines.end());
    ASSERT_TRUE(child.kill());
  }
  const auto db = dir.path() / "orvane.db";
  // What the page saw settled is on disk whole.
  EXPECT_EQ(st::scalar(db, "SELECT status || '/' || last_event_sequence FROM agent_runs WHERE id = 'run-a'"),
            "settled/11");
  EXPECT_EQ(st::scalar(db, "SELECT content FROM chat_messages WHERE id = 'a-run-a'"), "Done");
  // The second run's envelopes went out, its rows mostly not: it is still running.
  EXPECT_EQ(st::scalar(db, "SELECT status FROM agent_runs WHERE id = 'run-b'"), "running");
  EXPECT_LE(std::stoi(st::scalar(db, "SELECT IFNULL(last_event_sequence, 0) FROM agent_runs WHERE id = 'run-b'")),
            21);

  // A minute later the next start's stale-lease pass settles it.
  st::exec(db, "UPDATE agent_runs SET updated_at = datetime('now', '-2 minutes') WHERE id = 'run-b';"
               "UPDATE agent_sessions SET updated_at = datetime('now', '-2 minutes')");
  Projection next(dir.path());
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::string settled;
  while (std::chrono::steady_clock::now() < deadline) {
    settled = st::scalar(db, "SELECT status || '/' || IFNULL(stop_reason, '-') FROM agent_runs WHERE id = 'run-b'");
    if (settled != "running/-") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(settled, "failed/unexpected_exit");
  EXPECT_EQ(st::scalar(db, "SELECT status FROM agent_sessions WHERE id = 'as-1'"), "faulted");
}

}  // namespace
}  // namespace orvane::agent_runtime

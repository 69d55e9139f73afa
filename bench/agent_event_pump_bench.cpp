// The event projection of a running agent: a recorded stream of text deltas,
// tool events and session entries, decoded and handed envelope by envelope to
// the service's projection, which writes through the write actor to a real
// database and emits to a page shell that turns each event into the text the
// page receives, as the real shells do. The argument is the time each
// commit of the write actor takes beyond its own, standing in for a disk
// whose sync is that slow (0: the machine's own). The baseline decodes the
// same recorded lines alone. Both report events per second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <map>
#include <thread>

#include "agent_runtime/rpc.hpp"
#include "agent_runtime/service.hpp"
#include "bench_support.hpp"
#include "fakes/block_on.hpp"
#include "fakes/fake_shell.hpp"
#include "logging/logger.hpp"
#include "platform/shell_protocol.hpp"
#include "storage/engine.hpp"
#include "tools/registry/default_tool_registry.hpp"
#include "util/uuid.hpp"

namespace {

using namespace orvane;
using nlohmann::json;
namespace service = agent_runtime::service;

constexpr int kTurns = 20;
constexpr int kDeltasPerTurn = 40;
constexpr int kToolsPerTurn = 3;

// One agent run as the agent writes it: one JSON object per line.
std::string recorded_stream() {
  std::string lines;
  const auto add = [&](const json& value) { lines += value.dump() + "\n"; };
  add({{"type", "agent_start"}});
  for (int turn = 0; turn < kTurns; ++turn) {
    add({{"type", "turn_start"}, {"turnIndex", turn}});
    add({{"type", "message_start"}, {"message", {{"role", "assistant"}, {"content", json::array()}}}});
    for (int d = 0; d < kDeltasPerTurn; ++d)
      add({{"type", "message_update"}, {"assistantMessageEvent", {{"type", "text_delta"}, {"delta", "word "}}}});
    add({{"type", "message_end"},
         {"message", {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", "a reply"}}}},
                      {"usage", {{"input", 100}, {"output", 40}}}}}});
    add({{"type", "entry_appended"}, {"entry", {{"id", "e" + std::to_string(turn)}, {"message", {{"role", "assistant"}}}}}});
    for (int t = 0; t < kToolsPerTurn; ++t) {
      const auto id = "t" + std::to_string(turn) + "-" + std::to_string(t);
      add({{"type", "tool_execution_start"}, {"toolCallId", id}, {"toolName", "read"}, {"args", {{"path", "/a/b.txt"}}}});
      add({{"type", "tool_execution_end"}, {"toolCallId", id}, {"toolName", "read"}, {"isError", false}});
    }
    add({{"type", "turn_end"}, {"turnIndex", turn}});
  }
  add({{"type", "agent_end"}, {"messages", json::array()}});
  return lines;
}

// The page as the real shells serve it: each event turned into the text the
// page receives, on the emitting thread.
class TextShell final : public testing::FakeShell {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    bytes += platform::shell_protocol::event_message(event, payload).size();
  }
  void emit(std::string_view event, nlohmann::ordered_json&& payload) override { emit(event, std::as_const(payload)); }
  void emit_text(std::string_view event, std::string_view payload_text) override {
    bytes += platform::shell_protocol::event_message_text(event, payload_text).size();
  }
  std::atomic<std::size_t> bytes = 0;
};

struct Pump {
  explicit Pump(std::chrono::milliseconds sync) {
    logging::install(logging::Filter::parse_or_default("error"), {});
    root = bench::fresh_dir();
    shell.data_dir = root / "data";
    auto after_commit = [this, sync] {
      ++commits;
      if (sync.count() > 0) std::this_thread::sleep_for(sync);
    };
    storage = *fakes::block_on(rt, storage::StorageEngine::init(root / "db", {}, after_commit));
    service = service::AgentRuntimeService::create({rt, shell}, storage, nullptr, nullptr,
                                                   tools::registry::DefaultToolRegistry::create());
    auto written = fakes::block_on(
        rt, service->exec_transaction(
                {{"INSERT INTO chat_sessions (id, status) VALUES ('chat-1', 'active')", {}},
                 {"INSERT INTO agent_sessions (id, chat_session_id, runtime_session_id, runtime_session_path, "
                  "working_directory, provider_id, resource_snapshot_hash, status) VALUES ('as-1', 'chat-1', 'rs-1', "
                  "'/tmp/rs', '/tmp', 'openai', 'h', 'busy')",
                  {}},
                 {"INSERT INTO chat_messages (id, session_id, role, content) VALUES ('a-1', 'chat-1', 'assistant', '')",
                  {}},
                 {"INSERT INTO agent_runs (id, agent_session_id, provider_id, model_id, status, "
                  "resource_snapshot_hash) VALUES ('run-1', 'as-1', 'openai', 'm', 'running', 'h')",
                  {}}}));
    if (!written) std::abort();
    key = *agent_runtime::supervisor::PiProcessKey::make("chat-1", "/tmp", "openai", std::nullopt,
                                                         std::string(64, 'a'), chat::ChatPermissionMode::Default);
    service::TrackedRun run;
    run.summary.execution_id = "run-1";
    run.summary.session_id = "chat-1";
    run.summary.status = "running";
    run.process_key = key;
    run.agent_session_id = "as-1";
    run.assistant_message_id = "a-1";
    run.liveness = service::RunLiveness::create("2026-01-01T00:00:00+00:00");
    run.started = std::chrono::steady_clock::now();
    fakes::block_on(rt, service->track_run("run-1", std::move(run)));
    stream = recorded_stream();
    for (char c : stream) events += c == '\n' ? 1 : 0;
  }

  runtime::Runtime rt{2, 2};
  TextShell shell;
  std::filesystem::path root;
  std::shared_ptr<storage::StorageEngine> storage;
  std::shared_ptr<service::AgentRuntimeService> service;
  agent_runtime::supervisor::PiProcessKey key;
  std::string stream;
  std::int64_t events = 0;
  std::atomic<std::int64_t> commits = 0;
};

Pump& pump(std::int64_t sync_ms = 0) {
  static std::map<std::int64_t, std::unique_ptr<Pump>> pumps;
  auto& p = pumps[sync_ms];
  if (!p) p = std::make_unique<Pump>(std::chrono::milliseconds(sync_ms));
  return *p;
}

runtime::Task<Result<void>> project_all(Pump& p, std::vector<json> frames) {
  std::uint64_t sequence = 0;
  for (auto& frame : frames) {
    auto envelope = agent_runtime::event::map_pi_event(std::move(frame), util::new_uuid_v4(), "chat-1", "run-1",
                                                       ++sequence, "2026-01-01T00:00:01+00:00");
    if (!envelope) co_return fail(envelope.error());
    if (auto handled = co_await p.service->handle_host_event(p.key, std::move(*envelope)); !handled)
      co_return fail(handled.error());
  }
  co_return Result<void>{};
}

void BM_EventPumpProjection(benchmark::State& state) {
  Pump& p = pump(state.range(0));
  for (auto _ : state) {
    agent_runtime::rpc::LfJsonDecoder decoder(agent_runtime::rpc::kMaxFrameBytes);
    auto frames = decoder.push(p.stream);
    if (!frames) {
      state.SkipWithError(frames.error().display().c_str());
      break;
    }
    auto projected = fakes::block_on(p.rt, project_all(p, std::move(*frames)));
    if (!projected) {
      state.SkipWithError(projected.error().display().c_str());
      break;
    }
  }
  if (p.shell.bytes.exchange(0) == 0) state.SkipWithError("the page was told nothing");
  state.SetItemsProcessed(state.iterations() * p.events);
  // Fewer commits than writes: the write actor grouped what queued meanwhile.
  state.counters["commits_per_iteration"] = static_cast<double>(p.commits.exchange(0)) / state.iterations();
}
// Repeated, and given by the median: on a shared machine one run's wall time
// varies more than the two sides differ.
BENCHMARK(BM_EventPumpProjection)->Arg(0)->Arg(40)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly();

void BM_DecodeRecordedLinesBaseline(benchmark::State& state) {
  Pump& p = pump();
  for (auto _ : state) {
    agent_runtime::rpc::LfJsonDecoder decoder(agent_runtime::rpc::kMaxFrameBytes);
    auto frames = decoder.push(p.stream);
    benchmark::DoNotOptimize(frames);
  }
  state.SetItemsProcessed(state.iterations() * p.events);
}
BENCHMARK(BM_DecodeRecordedLinesBaseline)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly();

}  // namespace

// Chat storage paths that must not grow with what is stored: the history load
// (and its page answer) with and without agent runs, the session list at 100
// and 10,000 sessions, a message append at 10 and 10,000 messages in its
// session. Each pair is the same work at two sizes; its ratio is the figure.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "chat/message/history.hpp"
#include "chat/session.hpp"
#include "fakes/block_on.hpp"
#include "storage/engine.hpp"
#include "storage/read_pool.hpp"

namespace {

using namespace orvane;
namespace wa = storage::write_actor;
using Json = nlohmann::json;

// A migrated database filled through the write actor, in one transaction per
// seed.
struct ChatData : bench::Database {
  void sessions(int count, bool with_preview) {
    std::vector<wa::Statement> rows;
    for (int i = 0; i < count; ++i) {
      const std::string id = "s" + std::to_string(i);
      // Every tenth session belongs to a workflow, so the maintenance links
      // have something to find.
      Json workflow = i % 10 == 0 ? Json("w" + std::to_string(i / 10)) : Json(nullptr);
      rows.push_back({"INSERT INTO chat_sessions (id, title, adapter_kind, project_id, workflow_id, updated_at)\n"
                      "VALUES (?, ?, 'agent', NULL, ?, datetime('2026-01-01', ?))",
                      {id, "title " + std::to_string(i), workflow, "+" + std::to_string(i) + " seconds"}});
      if (with_preview)
        rows.push_back({"INSERT INTO chat_messages (id, session_id, role, content) VALUES (?, ?, 'user', 'hello')",
                        {"p" + std::to_string(i), id}});
    }
    seed(std::move(rows));
  }

  // `count` messages in session "s0", alternating user and assistant; with
  // runs, one agent run per assistant message.
  void messages(int count, bool with_runs) {
    std::vector<wa::Statement> rows;
    for (int i = 0; i < count; ++i)
      rows.push_back({"INSERT INTO chat_messages (id, session_id, role, content, created_at)\n"
                      "VALUES (?, 's0', ?, 'a message of ordinary length', datetime('2026-01-01', ?))",
                      {"m" + std::to_string(i), i % 2 ? "assistant" : "user", "+" + std::to_string(i) + " seconds"}});
    rows.push_back({"UPDATE chat_sessions SET message_count = ? WHERE id = 's0'", {count}});
    if (with_runs) {
      rows.push_back({"INSERT INTO agent_sessions (id, chat_session_id, runtime_session_id, runtime_session_path,\n"
                      "working_directory, provider_id, resource_snapshot_hash)\n"
                      "VALUES ('as', 's0', 'rt', '/p', '/w', 'orvane', 'h')",
                      {}});
      for (int i = 1; i < count; i += 2)
        rows.push_back({"INSERT INTO agent_runs (id, agent_session_id, assistant_message_id, provider_id, model_id,\n"
                        "status, usage_json, resource_snapshot_hash, created_at)\n"
                        "VALUES (?, 'as', ?, 'p', 'm', 'settled', '{\"in\":1}', '0123456789abcdef',\n"
                        "datetime('2026-01-01', ?))",
                        {"r" + std::to_string(i), "m" + std::to_string(i), "+" + std::to_string(i) + " seconds"}});
    }
    seed(std::move(rows));
  }
};

// One session of 10,000 messages, with or without 5,000 runs.
struct HistoryData : ChatData {
  explicit HistoryData(bool with_runs) {
    sessions(1, false);
    messages(10'000, with_runs);
  }
  std::vector<chat::message::ChatMessage> load(benchmark::State& state) {
    auto loaded = fakes::block_on(rt, chat::message::load_history(engine->pool(), "s0", std::nullopt, 10'000));
    if (!loaded || loaded->size() != 10'000) {
      state.SkipWithError("history did not load");
      return {};
    }
    return std::move(*loaded);
  }
};

// The history with runs and without, loaded in turn in one loop, so that
// what the machine does meanwhile falls on both sides alike: 0 loads it whole,
// 1 also writes it out as the page's answer (the run summaries merged into
// each message's metadata). The counters give each side's time per load.
void BM_HistoryBesideNoRuns(benchmark::State& state) {
  HistoryData with_runs(true), without_runs(false);
  const bool answer = state.range(0) != 0;
  std::chrono::steady_clock::duration with_time{}, without_time{};
  const auto once = [&](HistoryData& data, std::chrono::steady_clock::duration& total) {
    const auto start = std::chrono::steady_clock::now();
    {
      auto loaded = data.load(state);
      if (answer) {
        nlohmann::ordered_json page = nlohmann::ordered_json::array();
        for (auto& m : loaded) page.push_back(std::move(m));
        benchmark::DoNotOptimize(page);
      }
      benchmark::DoNotOptimize(loaded);
    }
    total += std::chrono::steady_clock::now() - start;
  };
  std::int64_t iteration = 0;
  for (auto _ : state) {
    if (iteration++ % 2 == 0) {
      once(with_runs, with_time);
      once(without_runs, without_time);
    } else {
      once(without_runs, without_time);
      once(with_runs, with_time);
    }
  }
  const auto per_load = [&](std::chrono::steady_clock::duration total) {
    return std::chrono::duration<double, std::milli>(total).count() / static_cast<double>(state.iterations());
  };
  state.counters["with_runs_ms"] = per_load(with_time);
  state.counters["without_runs_ms"] = per_load(without_time);
}
BENCHMARK(BM_HistoryBesideNoRuns)->Arg(0)->Arg(1)->MinTime(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The page of 100 newest sessions out of 100 and out of 10,000.
void BM_ListSessions(benchmark::State& state) {
  ChatData data;
  data.sessions(static_cast<int>(state.range(0)), true);
  for (auto _ : state) {
    auto listed = fakes::block_on(data.rt, chat::session::list_sessions(data.engine->pool(), std::nullopt));
    if (!listed || listed->size() != 100) state.SkipWithError("the list is not full");
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_ListSessions)->Arg(100)->Arg(10'000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One append to a session that already holds 10 or 10,000 messages.
void BM_AppendMessage(benchmark::State& state) {
  ChatData data;
  data.sessions(1, false);
  data.messages(static_cast<int>(state.range(0)), false);
  std::int64_t n = 0;
  for (auto _ : state) {
    if (!data.append_user_message("new" + std::to_string(n++), "hello")) state.SkipWithError("append failed");
  }
}
BENCHMARK(BM_AppendMessage)->Arg(10)->Arg(10'000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

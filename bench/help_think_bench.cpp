// help_think_assess on a chat of 40 messages of 2,000 characters: a fresh
// local assessment (history, snapshot, fingerprint, local assessment,
// carry-forward, clean-up, gate and store; the request stays below the model
// gate) against the cached answer for the same input. Their ratio is the figure.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "chat/text.hpp"
#include "fakes/block_on.hpp"
#include "help_think/assessment.hpp"
#include "llm/llm_gateway.hpp"
#include "storage/engine.hpp"
#include "util/utf8.hpp"

namespace {

using namespace orvane;
namespace wa = storage::write_actor;
using Json = nlohmann::json;

// The benchmark measures the local path: a model call would be a fault.
class NoModel final : public llm::LlmGateway {
 public:
  runtime::Task<Result<Json>> complete_raw(llm::CompletionParams) override { std::abort(); }
  runtime::Task<Result<llm::StreamReceiver>> stream(llm::StreamParams) override { std::abort(); }
  runtime::Task<llm::HealthReport> health() override { co_return llm::HealthReport{}; }
};

// 2,000 characters of ordinary chat text; one gate field (inputs) at most.
std::string message_text(int index) {
  std::string text;
  int sentence = 0;
  while (chat::count_scalars(text) < 2000)
    text += "第" + std::to_string(index) + "条消息的第" + std::to_string(sentence++) + "句：这个任务必须按时完成，文件放在共享盘里。";
  return std::string(util::utf8_prefix(text, 2000));
}

struct HelpThinkData : bench::Database {
  HelpThinkData() {
    std::vector<wa::Statement> rows;
    rows.push_back({"INSERT INTO chat_sessions (id, title, adapter_kind) VALUES ('s0', 't', 'agent')", {}});
    for (int i = 0; i < 40; ++i)
      rows.push_back({"INSERT INTO chat_messages (id, session_id, role, content, created_at)\n"
                      "VALUES (?, 's0', ?, ?, datetime('2026-01-01', ?))",
                      {"m" + std::to_string(i), i % 2 ? "assistant" : "user", message_text(i), "+" + std::to_string(i) + " seconds"}});
    seed(std::move(rows));
  }

  Result<help_think::HelpThinkAssessment> assess(std::string draft) {
    help_think::HelpThinkAssessRequest request{std::string("s0"), std::move(draft), {}};
    std::optional<std::string> owner;
    auto task = help_think::assess(*engine, model, std::move(request), std::move(owner));
    return fakes::block_on(rt, std::move(task));
  }

  NoModel model;
};

void BM_HelpThinkAssessFresh(benchmark::State& state) {
  HelpThinkData data;
  int round = 0;
  for (auto _ : state) {
    auto assessed = data.assess("补充说明第" + std::to_string(round++) + "版");
    if (!assessed || assessed->cached || assessed->model != "local") state.SkipWithError("not a fresh local assessment");
    benchmark::DoNotOptimize(assessed);
  }
}
BENCHMARK(BM_HelpThinkAssessFresh)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HelpThinkAssessCached(benchmark::State& state) {
  HelpThinkData data;
  if (!data.assess("补充说明")) state.SkipWithError("the first assessment failed");
  for (auto _ : state) {
    auto assessed = data.assess("补充说明");
    if (!assessed || !assessed->cached) state.SkipWithError("not answered from the cache");
    benchmark::DoNotOptimize(assessed);
  }
}
BENCHMARK(BM_HelpThinkAssessCached)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

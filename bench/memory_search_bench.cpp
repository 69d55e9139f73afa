// The cost of the trigram index behind the Chinese chat history search: a
// message append through the write actor with both full-text indexes (1)
// against the "unicode61" index alone (0), whose ratio is the figure; and one
// search of a two-character Chinese word (answered by LIKE), of a
// four-character one (answered by the trigram index) and of a Latin word
// over 100,000 messages, whose rates are the figures.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "fakes/block_on.hpp"
#include "memory/core.hpp"
#include "storage/engine.hpp"

namespace {

using namespace orvane;
namespace wa = storage::write_actor;

constexpr const char* kPhrases[] = {"会议记录整理完毕", "数据分析报告", "明天下午开会", "hello world update",
                                    "项目进度顺利",     "客户反馈很好", "今天天气很好", "请检查附件内容"};

struct SearchData : bench::Database {
  void session() {
    seed({{"INSERT INTO chat_sessions (id, title, adapter_kind) VALUES ('s0', 't', 'agent')", {}}});
  }

  // The trigram index and its triggers gone: the store of earlier builds.
  void unicode61_only() {
    seed({{"DROP TRIGGER chat_messages_trigram_insert", {}},
          {"DROP TRIGGER chat_messages_trigram_update", {}},
          {"DROP TRIGGER chat_messages_trigram_delete", {}},
          {"DROP TABLE chat_messages_trigram", {}}});
  }

  // `count` messages in 10,000-row transactions; one in eight holds "天气".
  void messages(int count) {
    for (int start = 0; start < count; start += 10'000) {
      std::vector<wa::Statement> rows;
      for (int i = start; i < std::min(count, start + 10'000); ++i)
        rows.push_back({"INSERT INTO chat_messages (id, session_id, role, content, created_at)\n"
                        "VALUES (?, 's0', 'user', ?, datetime('2026-01-01', ?))",
                        {"m" + std::to_string(i), std::string(kPhrases[i % 8]) + " 第" + std::to_string(i) + "条",
                         "+" + std::to_string(i) + " seconds"}});
      seed(std::move(rows));
    }
  }
};

void BM_AppendWithTrigramIndex(benchmark::State& state) {
  SearchData data;
  data.session();
  if (state.range(0) == 0) data.unicode61_only();
  std::int64_t n = 0;
  for (auto _ : state) {
    std::string id = "new" + std::to_string(n);
    std::string content = std::string(kPhrases[n++ % 8]) + " appended message";
    if (!data.append_user_message(std::move(id), std::move(content))) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendWithTrigramIndex)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// "天气" (2 characters), "天气很好" (4) and, for comparison, the Latin word
// "hello" (the unicode61 index alone) over 100,000 messages.
void BM_ChatQuery(benchmark::State& state) {
  // Seeded once for both queries.
  static SearchData shared;
  static SearchData* data = [] {
    shared.session();
    shared.messages(100'000);
    return &shared;
  }();
  memory::MemoryCore core(data->engine->pool(), data->engine->writer());
  memory::SessionSearchRequest request;
  request.query = state.range(0) == 0 ? "hello" : state.range(0) == 2 ? "天气" : "天气很好";
  for (auto _ : state) {
    auto hits = fakes::block_on(data->rt, core.session_search(request));
    if (!hits || hits->size() != 20) state.SkipWithError("the search found too little");
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChatQuery)->Arg(0)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

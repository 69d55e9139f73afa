// `ui_artifact_list_for_session` for a session of 20 artifacts of 64 KiB
// each, set against the same SELECT whose rows are only copied out: the
// ratio is what re-reading, validating and hashing every document costs.
#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "contracts/generative_ui/json_io.hpp"
#include "generative_ui/artifacts/artifact_service.hpp"
#include "generative_ui/patch.hpp"
#include "runtime/runtime.hpp"
#include "storage/engine.hpp"

namespace {

using namespace orvane;
namespace art = generative_ui::artifacts;
namespace ui = contracts::generative_ui;
namespace wa = storage::write_actor;

using fakes::block_on;

// Both benchmarks build this fixture anew, so each times its call over the same 20 stored
// artifacts, with the inserts left out of the loop.
struct ListFixture : bench::Database {
  ListFixture() {
    (void)block_on(rt, wa::request<void>(engine->writer(), [](wa::Done reply) -> wa::WriteOp {
      // The session goes in first because every artifact row below names it, as "s".
      return wa::ExecRawWithParams{"INSERT INTO chat_sessions (id, title) VALUES (?, ?)", {"s", "t"}, std::move(reply)};
    }));
    // The fill letter runs from 'a' for i = 0 to 't' for i = 19, so no two documents share their
    // text.
    for (int i = 0; i < 20; ++i) {
      ui::UiDocumentV1 doc;
      doc.root = {"root", ui::SummaryProps{"Summary", std::string(64 * 1024, static_cast<char>('a' + i))}, {}};
      // The hash and the stored JSON text are both taken from the same doc; a change to doc has to
      // come before this row is built.
      wa::UiArtifactRow row{"a" + std::to_string(i), std::nullopt, "s", std::nullopt, std::nullopt, std::nullopt, 1,
                            "Artifact", std::nullopt, "ready", 0, *generative_ui::hash_ui_document(doc),
                            ui::to_json_text(doc)};
      // A failed write aborts, so the timed loops are never reached with fewer than 20 artifacts.
      if (!block_on(rt, art::write_artifact(*engine, std::move(row)))) std::abort();
    }
  }
};

void BM_UiArtifactListForSession(benchmark::State& state) {
  ListFixture f;
  for (auto _ : state) {
    // The session is the last argument here, but the first after the engine in list_artifact_rows
    // below.
    auto list = block_on(f.rt, art::list_artifacts(*f.engine, std::nullopt, "s"));
    if (!list || list->size() != 20) std::abort();
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_UiArtifactListForSession)->UseRealTime();

void BM_UiArtifactListSelectOnly(benchmark::State& state) {
  ListFixture f;
  for (auto _ : state) {
    // Reads the rows without turning them back into documents; the size check keeps both sides at
    // 20 rows per iteration.
    auto rows = block_on(f.rt, art::list_artifact_rows(*f.engine, "s", std::nullopt));
    if (!rows || rows->size() != 20) std::abort();
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_UiArtifactListSelectOnly)->UseRealTime();

}  // namespace

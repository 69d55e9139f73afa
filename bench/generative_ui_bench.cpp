// A generative UI document near the 512 KiB limit: 200 nodes, half of them
// summaries with large texts, half tables bound to bindings that carry JSON
// Schemas. Validating and hashing it, and reading its canonical text
// strictly, are each set against a plain nlohmann::json::parse of that text:
// the ratios are what the contract's checks cost on top of parsing.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>

#include "contracts/generative_ui/json_io.hpp"
#include "generative_ui/patch.hpp"

namespace {

namespace ui = orvane::contracts::generative_ui;

constexpr int kPairs = 99;  // 99 summaries and 99 tables under a root with one more summary
constexpr std::size_t kTargetBytes = 500 * 1024;

ui::UiDocumentV1 build(std::size_t body_bytes) {
  ui::UiDocumentV1 doc;
  doc.root = {"root", ui::StackProps{}, {{"intro", ui::SummaryProps{"Overview", "x"}, {}}}};
  for (int i = 0; i < kPairs; ++i) {
    std::string n = std::to_string(i);
    std::string body;
    while (body.size() < body_bytes) body += "Line " + n + " of a long summary, with \"quotes\" and a line feed.\n";
    body.resize(body_bytes);
    doc.root.children.push_back({"summary-" + n, ui::SummaryProps{"摘要 " + n, body}, {}});
    doc.root.children.push_back(
        {"table-" + n,
         ui::TableProps{"Table " + n, "rows-" + n, {{"name", "Name"}, {"amount", "Amount", ui::TableAlign::End}}, 50},
         {}});
    doc.bindings.push_back({"rows-" + n, nlohmann::json::parse(R"({"type":"array","items":{"type":"object",
        "required":["name","amount"],"properties":{"name":{"type":"string","maxLength":200},
        "amount":{"type":"number","minimum":0.0,"maximum":1e9}}}})"),
                            ui::DataSensitivity::Private, "data-" + n});
  }
  return doc;
}

struct Fixture {
  Fixture() {
    // Escapes make the written body longer than its text, so measure once and scale.
    const std::size_t base = ui::to_json_text(build(0)).size();
    const std::size_t guess = (kTargetBytes - base) / kPairs;
    const std::size_t written = ui::to_json_text(build(guess)).size();
    document = build(guess * (kTargetBytes - base) / (written - base));
    text = ui::to_json_text(document);
    if (text.size() > 524288 || !orvane::generative_ui::hash_ui_document(document)) std::abort();
  }
  ui::UiDocumentV1 document;
  std::string text;
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_GenerativeUiJsonParse(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(f.text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
}
BENCHMARK(BM_GenerativeUiJsonParse)->Unit(benchmark::kMillisecond);

void BM_GenerativeUiValidateAndHash(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(orvane::generative_ui::hash_ui_document(f.document));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
}
BENCHMARK(BM_GenerativeUiValidateAndHash)->Unit(benchmark::kMillisecond);

void BM_GenerativeUiStrictRead(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(ui::deserialize_text<ui::UiDocumentV1>(f.text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
}
BENCHMARK(BM_GenerativeUiStrictRead)->Unit(benchmark::kMillisecond);

}  // namespace

// Throughput of the logging path with redaction on: one event through the
// whole installed stack (filter, diagnostics file, bug reporter), and the
// redaction of a 16,000-character text by both rule sets.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>

#include "bug_report/reporter.hpp"
#include "bug_report/sanitize.hpp"
#include "diagnostics_log.hpp"
#include "io/redaction.hpp"
#include "logging/logger.hpp"

namespace fs = std::filesystem;
namespace logging = orvane::logging;

namespace {

// Times events that pass the filter and events that do not, then the two redactors on their own.
// The redactors get one of two texts of equal length, chosen by the benchmark argument: 0 for
// prose with secrets, an address and paths in it, made by repeating a sentence and cutting it to
// size, and 1 for a single unbroken run. The logger is shared by the whole process, so each event
// benchmark installs the layers it needs before it logs.
std::string prose(std::size_t size) {
  static constexpr std::string_view kSentence =
      "agent run 42 finished with token=abc123 for alice@example.com; wrote /home/alice/work/out.txt "
      "after GET https://api.example.com/v1/items?session=xyz took 1532 ms, retrying soon. ";
  std::string out;
  while (out.size() < size) out += kSentence;
  out.resize(size);
  return out;
}

// A 16,000-character text with no spaces: the shape that made naive patterns
// rescan it from every position.
std::string token_run(std::size_t size) {
  std::string out(size, 'a');
  // For 16,000 characters the dot lands at index 15,998, with a single letter after it. The size
  // must be at least 2, or the unsigned index wraps round.
  out[size - 2] = '.';
  return out;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters in place, so it needs a mutable string,
    // and the path is taken only after the call.
    std::string pattern = (fs::temp_directory_path() / "orvane-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal instead of throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void BM_EventThroughStack(benchmark::State& state) {
  TempDir dir;
  auto [diagnostics, path] = orvane::diagnostics_log::persistent_diagnostics_layer_in(dir.path());
  auto reporter = orvane::bug_report::BugReporter::create("0.5.1-rc.18");
  logging::install(logging::Filter::parse_or_default("info"),
                   {diagnostics, std::make_shared<orvane::bug_report::BugReportLayer>(reporter)});
  // The argument is the length of the note. At 64 the text holds the token and the mail address
  // but stops before the path and the URL.
  const std::string detail = prose(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    logging::info("orvane::agent::run", "agent run finished",
                  {{"run_id", "r-1"}, {"elapsed_ms", 1532}, {"note", detail}, {"ok", true}});
  }
  state.SetItemsProcessed(state.iterations());
  // Puts an empty layer list in place while the directory still exists. `dir` is declared first,
  // so it is destroyed last, after the local handles to the layers.
  logging::install(logging::Filter::parse_or_default("info"), {});
}
BENCHMARK(BM_EventThroughStack)->Arg(64)->Arg(1024)->Arg(16000);

void BM_FilteredOutEvent(benchmark::State& state) {
  logging::install(logging::Filter::parse_or_default("info"), {});
  // The field list is an argument, so it is built even for an event the filter drops, and that
  // cost is part of the figure.
  for (auto _ : state) logging::debug("orvane::agent::run", "dropped", {{"n", 1}});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilteredOutEvent);

void BM_SanitizeDiagnosticText(benchmark::State& state) {
  const std::string text = state.range(0) == 0 ? prose(16000) : token_run(16000);
  for (auto _ : state) benchmark::DoNotOptimize(orvane::bug_report::sanitize_diagnostic_text(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_SanitizeDiagnosticText)->Arg(0)->Arg(1);

void BM_RedactSensitiveText(benchmark::State& state) {
  const std::string text = state.range(0) == 0 ? prose(16000) : token_run(16000);
  for (auto _ : state) benchmark::DoNotOptimize(orvane::io::redaction::redact_sensitive_text(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RedactSensitiveText)->Arg(0)->Arg(1);

}  // namespace

/*
 * Builds the OfficeCLI command lines for viewing, rendering and batch editing, and runs each under
 * its own stage name in the timing log. All three share one helper, which passes the runner's
 * result on unchanged, so a non-zero exit reaches the caller as an output to be checked.
 */
#include "office_runtime/tool_runners.hpp"

#include <string>
#include <vector>

#include "office_runtime/stage_timing.hpp"
#include "util/utf8.hpp"

namespace orvane::office_runtime {

namespace {

std::string path_text(const std::filesystem::path& path) { return util::to_valid_utf8(path.string()); }

runtime::Task<Result<OfficeProcessOutput>> timed_run(const PreparedOfficeRuntime& runtime,
                                                     std::vector<std::string_view> args, std::string_view stage) {
  auto output = co_await run_process_paths(runtime.executable, std::move(args));
  // Uses the time the runner measured. An error carries no output, so nothing is logged for it.
  if (output) record_stage(stage, output->elapsed_ms, false);
  co_return output;
}

}  // namespace

runtime::Task<Result<OfficeProcessOutput>> inspect(const PreparedOfficeRuntime& runtime,
                                                   const std::filesystem::path& path, std::string_view mode) {
  // Owns the text that args views; it must live until the run is over. The same holds for the
  // named strings in the functions below.
  std::string document = path_text(path);
  std::vector<std::string_view> args{"view", document, mode, "--json"};
  co_return co_await timed_run(runtime, std::move(args), "parse");
}

runtime::Task<Result<OfficeProcessOutput>> render(const PreparedOfficeRuntime& runtime,
                                                  const std::filesystem::path& source,
                                                  const std::filesystem::path& output, bool svg) {
  std::string from = path_text(source);
  std::string to = path_text(output);
  // No "--json" here: the result is directed to the file after "--out".
  std::vector<std::string_view> args{"view", from, svg ? "svg" : "html", "--out", to};
  co_return co_await timed_run(runtime, std::move(args), "render");
}

runtime::Task<Result<OfficeProcessOutput>> batch_edit(const PreparedOfficeRuntime& runtime,
                                                      const std::filesystem::path& output,
                                                      const std::filesystem::path& operations) {
  std::string target = path_text(output);
  std::string input = path_text(operations);
  // The document comes right after "batch" and the operations file after "--input"; swapping them
  // would make the operations file the target.
  std::vector<std::string_view> args{"batch", target, "--input", input, "--stop-on-error", "--json"};
  co_return co_await timed_run(runtime, std::move(args), "write");
}

}  // namespace orvane::office_runtime

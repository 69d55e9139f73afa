/*
 * Builds the child's environment, runs it to completion and turns the outcome into either an error
 * or an output record. The other entry points add argument conversion, an empty-command check or a
 * stage log and end up in the same runner. A child that ran and exited with failure still gives a
 * record, so callers must look at its success flag. The JSON reader does so before parsing, and
 * the code lookup reduces an error to one fixed string.
 */
#include "office_runtime/process_runner.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <limits>

#include "logging/logger.hpp"
#include "office_browser_runtime/browser_locations.hpp"
#include "office_pdf_exporter.hpp"
#include "office_runtime/stage_timing.hpp"
#include "runtime/child_process.hpp"
#include "util/json_reader.hpp"
#include "util/utf8.hpp"

namespace orvane::office_runtime {

namespace {

// Searched from top to bottom. A code that is not listed here is reported as the general
// health-check failure, so a new code must be added to be seen.
constexpr std::string_view kStableCodes[] = {
    "office_runtime_unsupported_target", "office_runtime_manifest_missing", "office_runtime_manifest_invalid",
    "office_runtime_binary_missing",     "office_runtime_size_mismatch",    "office_runtime_hash_mismatch",
    "office_runtime_license_missing",    "office_runtime_license_mismatch", "office_runtime_not_executable",
    "office_runtime_version_mismatch",   "office_runtime_timeout",
};

// The variables of OfficeCLI's environment; fails when PATH cannot carry the
// managed browser's folder.
Result<void> office_environment(runtime::ChildSpec& spec) {
  spec.env["OFFICECLI_SKIP_UPDATE"] = "1";
  spec.env["NO_COLOR"] = "1";
  // Without an exporter none of these variables is set, the browser's included. spec.program is
  // read here, so the caller must fill it in before calling.
  if (auto exporter = office_pdf_exporter::exporter_executable()) {
    spec.env["OFFICECLI_PLUGIN_EXPORTER_PDF"] = exporter->string();
    spec.env["ORVANE_OFFICE_PDF_PLUGIN"] = "1";
    spec.env["ORVANE_OFFICECLI_BIN"] = spec.program;
    if (auto browser = office_browser_runtime::active_browser_executable())
      spec.env["ORVANE_OFFICE_BROWSER_BIN"] = browser->string();
  }
  if (auto bin_dir = office_browser_runtime::managed_browser_bin_dir()) {
    std::string folder = bin_dir->string();
    // A colon separates PATH entries, so a folder such as "/a:b" would be read as "/a" and "b".
    if (folder.find(':') != std::string::npos) return fail(OrvaneError::other("office_browser_path_invalid"));
    const char* inherited = std::getenv("PATH");
    // The managed folder goes first so that it wins over the inherited entries: "/m/bin" and
    // "/usr/bin" give "/m/bin:/usr/bin". With PATH unset or empty the folder stands alone, since a
    // trailing colon would add an empty entry, which means the current directory.
    spec.env["PATH"] = inherited && *inherited ? folder + ":" + inherited : folder;
  }
  return {};
}

}  // namespace

runtime::Task<Result<OfficeProcessOutput>> run_process_args(std::optional<std::chrono::milliseconds> deadline,
                                                            const std::filesystem::path& program,
                                                            const std::vector<std::string>& args,
                                                            const std::optional<std::filesystem::path>& cwd,
                                                            const std::optional<std::string>& input) {
  auto start = std::chrono::steady_clock::now();
  runtime::ChildSpec spec;
  // Set before office_environment, which copies it into a variable.
  spec.program = program.string();
  spec.args = args;
  spec.cwd = cwd;
  if (auto env = office_environment(spec); !env) co_return fail(env.error());

  auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline.value_or(kDefaultDeadline));
  auto done = co_await runtime::run_to_completion(std::move(spec), limit, std::numeric_limits<std::size_t>::max(),
                                                  input);
  if (!done) co_return fail(done.error());
  // Tested before the output is built: a timeout is an error, and whatever the child had printed
  // by then is dropped.
  if (done->status.timed_out) co_return fail(OrvaneError::other("office_runtime_timeout"));

  OfficeProcessOutput output;
  output.stdout = util::to_valid_utf8(done->stdout_text);
  output.stderr = util::to_valid_utf8(done->stderr_text);
  output.exit_code = done->status.code;
  output.success = done->status.success();
  output.elapsed_ms = elapsed_ms_since(start);
  logging::info("orvane::office_runtime", "Office runtime stage complete",
                {{"event", "office_runtime.process"}, {"elapsed_ms", output.elapsed_ms}, {"success", output.success}});
  co_return output;
}

runtime::Task<Result<OfficeProcessOutput>> run_process_paths(const std::filesystem::path& program,
                                                             std::vector<std::string_view> args) {
  // Copies the views into strings that the coroutine owns while the child runs. The caller's text
  // must still be alive when this body starts.
  std::vector<std::string> owned(args.begin(), args.end());
  co_return co_await run_process_args(std::nullopt, program, owned, std::nullopt, std::nullopt);
}

runtime::Task<Result<OfficeProcessOutput>> execute(std::optional<std::chrono::milliseconds> deadline,
                                                   const std::filesystem::path& program,
                                                   const std::vector<std::string>& args,
                                                   const std::optional<std::filesystem::path>& cwd,
                                                   const std::optional<std::string>& input) {
  if (args.empty()) co_return fail(OrvaneError::invalid_input("office_runtime_command_empty"));
  auto start = std::chrono::steady_clock::now();
  auto output = co_await run_process_args(deadline, program, args, cwd, input);
  // Logged whenever the child ran to its end, a non-zero exit included; a timeout or failed start
  // leaves no stage entry.
  if (output) record_stage("command", elapsed_ms_since(start), false);
  co_return output;
}

runtime::Task<Result<OfficeProcessOutput>> validate(const PreparedOfficeRuntime& runtime,
                                                    const std::filesystem::path& document) {
  // A named local because args holds only a view of it; it has to outlive the await below.
  std::string path = util::to_valid_utf8(document.string());
  std::vector<std::string_view> args{"validate", path, "--json"};
  auto output = co_await run_process_paths(runtime.executable, std::move(args));
  if (output) record_stage("validate", output->elapsed_ms, false);
  co_return output;
}

Result<nlohmann::json> parse_json_output(const OfficeProcessOutput& output) {
  // A failed command is reported with its stderr, and its stdout is not parsed even if it holds
  // JSON.
  if (!output.success) return fail(OrvaneError::other("office_runtime_command_failed: " + output.stderr));
  auto value = util::parse_strict(output.stdout);
  if (!value) return fail(OrvaneError::other("office_runtime_invalid_json: " + value.error().detail()));
  return value;
}

// Searches inside the text because a code may be surrounded by other words.
// "office_runtime_command_failed: bad file" contains no listed code and so gives the fallback. The
// returned view points to a string literal and stays valid after the error is gone.
std::string_view stable_error_code(const OrvaneError& error) {
  std::string text = error.display();
  for (auto code : kStableCodes)
    if (text.find(code) != std::string::npos) return code;
  return "office_runtime_health_check_failed";
}

}  // namespace orvane::office_runtime

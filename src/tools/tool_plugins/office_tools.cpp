/*
 * Runs one Office tool call from its short name and JSON arguments to a JSON result or a coded
 * error. run_office_tool prepares the runtime, then hands the arguments to the runner for that
 * name. The inspect, validate, render and batch edit runners resolve their paths through
 * DocAiAuthorization before they start a process. Render and batch edit also insist on an output
 * that does not exist yet, and that check is what lets them delete the output when a later step
 * fails. Inspect results are kept on disk under a name derived from the file's content, and the
 * batch edit keeps its operations file in the same cache folder while the engine runs.
 */
#include "tools/tool_plugins/office_tools.hpp"

#include <sys/stat.h>

#include <chrono>
#include <optional>

#include "auth/unicode_text.hpp"
#include "logging/logger.hpp"
#include "office_runtime/process_runner.hpp"
#include "office_runtime/stage_timing.hpp"
#include "office_runtime/tool_runners.hpp"
#include "platform/paths.hpp"
#include "python_components/components.hpp"
#include "tools/tool_plugins/artifact.hpp"
#include "tools/arguments.hpp"
#include "tools/tool_plugins/files.hpp"
#include "tools/tool_plugins/office_args.hpp"
#include "util/file_read.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames in this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvane::tools::tool_plugins {

namespace {

namespace fs = std::filesystem;
namespace orun = office_runtime;
using nlohmann::json;

constexpr std::string_view kOfficeTarget = "orvane::tools::tool_plugins";
// The cap is applied to the number of seconds before it becomes a duration, see timeout_of.
constexpr std::uint64_t kMaxTimeoutSeconds = 3600;

OrvaneError invalid_office(std::string_view code) { return OrvaneError::invalid_input(std::string(code)); }

// The JSON library throws when it serializes a string that is not valid UTF-8, while a POSIX path
// may hold any bytes, so paths go through this before they enter a result.
std::string path_text(const fs::path& path) { return util::to_valid_utf8(path.string()); }

// Only computes the path. Callers that write below it create the folder themselves with
// create_dir.
Result<fs::path> office_cache_dir() {
  auto cache = platform::paths::app_cache_dir();
  if (!cache) return fail(OrvaneError::other("office_runtime_cache_unavailable: " + cache.error()));
  return *cache / "office-runtime";
}

// A folder that already exists is no error for create_directories, so this can run before every
// write. The path comes back unchanged on success.
Result<fs::path> create_dir(fs::path dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(OrvaneError::io(ec, dir.string()));
  return dir;
}

// Parses with exceptions turned off, so malformed text yields a discarded value, which is swapped
// for the fallback. Empty text is malformed too and also gives the fallback.
json parsed_or(const std::string& text, json fallback) {
  auto value = json::parse(text, nullptr, false);
  return value.is_discarded() ? std::move(fallback) : std::move(value);
}

// The JSON library stores parsed non-negative integers as unsigned, but a value built in C++ from
// an int is signed, hence the two tests. Negative numbers, strings and floats give nullopt, so 20
// is accepted while 20.0 and "20" are not.
std::optional<std::uint64_t> whole_number(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return std::nullopt;
}

// Whole seconds from 1 to 3600, larger values capped; anything else is the
// runner's 60-second default.
std::optional<std::chrono::milliseconds> timeout_of(const json& arguments) {
  auto it = arguments.is_object() ? arguments.find("timeoutSeconds") : arguments.end();
  if (!arguments.is_object() || it == arguments.end()) return std::nullopt;
  auto seconds = whole_number(*it);
  if (!seconds || *seconds == 0) return std::nullopt;
  // Clamping first keeps a huge argument from overflowing in the conversion to milliseconds: 7200
  // becomes 3600 s, stored as 3,600,000 ms.
  return std::chrono::seconds(std::min(*seconds, kMaxTimeoutSeconds));
}

// Has three outcomes: an error, an empty optional when no cwd was given, and an authorized
// directory. Callers must test the Result before they look at the optional inside it.
Result<std::optional<fs::path>> working_dir(const DocAiAuthorization& authorization, const json& arguments) {
  auto text = non_blank_text(arguments, "cwd");
  if (!text) return std::optional<fs::path>{};
  // The folder must pass the write gate, the same one the output paths of render and batch edit go
  // through.
  auto authorized = authorization.authorize_write(std::string(*text));
  if (!authorized) return fail(authorized.error());
  std::error_code ec;
  // With the error_code overload a missing path also answers false, so a missing folder and a
  // plain file end in the same code.
  if (!fs::is_directory(*authorized, ec)) return fail(invalid_office("office_runtime_working_directory_invalid"));
  return std::optional<fs::path>(*authorized);
}

// Reports how the command ended as data. A command that ran and failed is still a successful
// Result with success false and its stderr, and an error comes back only for bad arguments, a
// refused cwd or a failed execute.
runtime::Task<Result<json>> run_officecli(const DocAiAuthorization& authorization, const json& arguments,
                                          const orun::PreparedOfficeRuntime& runtime) {
  auto args = officecli_args(arguments);
  if (!args) co_return fail(args.error());
  auto cwd = working_dir(authorization, arguments);
  if (!cwd) co_return fail(cwd.error());
  std::optional<std::string> input;
  // A stdin that is not a string counts as absent. An empty string is still passed on as input,
  // which differs from no input at all.
  if (auto it = arguments.find("stdin"); it != arguments.end() && it->is_string()) input = it->get<std::string>();
  auto timeout = timeout_of(arguments);
  auto output = co_await orun::execute(timeout, runtime.executable, *args, *cwd, input);
  if (!output) co_return fail(output.error());
  co_return json{{"success", output->success},
                 {"exitCode", output->exit_code ? json(*output->exit_code) : json(nullptr)},
                 {"stdout", output->stdout},
                 {"stderr", output->stderr},
                 {"elapsedMs", output->elapsed_ms},
                 {"engineVersion", runtime.runtime_version}};
}

// run_inspect picks its mode from these literals, so the view it passes on does not depend on the
// argument's storage.
constexpr std::string_view kModes[] = {"text", "outline", "stats", "issues"};

// Looks in the parse cache first and runs the engine only on a miss. The path is authorized before
// the lookup, so a cached result is subject to the same gate as a fresh one.
runtime::Task<Result<json>> run_inspect(const DocAiAuthorization& authorization, const json& arguments,
                                        const orun::PreparedOfficeRuntime& runtime) {
  auto path_arg = required_string(arguments, "path");
  if (!path_arg) co_return fail(path_arg.error());
  auto path = authorized_modern_office_read(authorization, *path_arg);
  if (!path) co_return fail(path.error());
  auto mode_it = arguments.find("mode");
  // key_mode keeps the text as given, while mode is limited to the known values. With "foo" the
  // engine runs as "outline" but the result is cached under "foo", apart from the entry for
  // "outline".
  std::string key_mode = mode_it != arguments.end() && mode_it->is_string() ? mode_it->get<std::string>() : "outline";
  std::string_view mode = "outline";
  for (auto known : kModes)
    if (key_mode == known) mode = known;

  // The entry name covers the content, so an edited file leads to another name and old entries
  // need no invalidation.
  auto entry = office_parse_cache_path(*path, runtime.runtime_version, key_mode);
  if (!entry) co_return fail(entry.error());
  // An entry that cannot be read is simply a miss. One that reads but does not parse falls through
  // as well, and the run below then replaces it.
  if (auto cached = util::read_file_bytes(*entry)) {
    auto value = json::parse(*cached, nullptr, false);
    if (!value.is_discarded()) {
      orun::record_parse_cache_hit();
      logging::info(kOfficeTarget, "Office parse cache reused", {{"event", "office_runtime.parse_cache_hit"}});
      co_return json{{"result", std::move(value)},
                     {"elapsedMs", 0},
                     {"cacheHit", true},
                     {"engineVersion", runtime.runtime_version}};
    }
  }
  auto output = co_await orun::inspect(runtime, *path, mode);
  if (!output) co_return fail(output.error());
  // Output has to parse before anything is stored, so a failed inspection is never cached and the
  // next call tries again.
  auto value = orun::parse_json_output(*output);
  if (!value) co_return fail(value.error());
  // A cache that cannot be written costs the next call a run, not this result.
  auto dir = create_dir(entry->parent_path());
  // Both failures, creating the folder and writing the entry, are folded into one Result so that a
  // single warning covers them. The value is serialized here, before the return below moves it
  // away.
  auto stored = dir ? replace_file(*entry, value->dump()) : Result<void>(fail(dir.error()));
  if (!stored)
    logging::warn(kOfficeTarget, "Office parse cache not written",
                  {{"event", "office_runtime.parse_cache_write_failed"}, {"error", stored.error().display()}});
  co_return json{{"result", std::move(*value)},
                 {"elapsedMs", output->elapsed_ms},
                 {"cacheHit", false},
                 {"engineVersion", runtime.runtime_version}};
}

// A document with validation errors is an ordinary result here, because output->success is not
// turned into an error.
runtime::Task<Result<json>> run_validate(const DocAiAuthorization& authorization, const json& arguments,
                                         const orun::PreparedOfficeRuntime& runtime) {
  auto path_arg = required_string(arguments, "path");
  if (!path_arg) co_return fail(path_arg.error());
  auto path = authorized_modern_office_read(authorization, *path_arg);
  if (!path) co_return fail(path.error());
  auto output = co_await orun::validate(runtime, *path);
  if (!output) co_return fail(output.error());
  // Text that is not JSON is still delivered, wrapped as "raw" next to the success flag.
  co_return json{{"result", parsed_or(output->stdout, {{"raw", output->stdout}, {"success", output->success}})},
                 {"elapsedMs", output->elapsed_ms},
                 {"engineVersion", runtime.runtime_version}};
}

// The output of a render that fails is removed: it did not exist before.
runtime::Task<Result<json>> render_into(const fs::path& source, const fs::path& output, bool svg,
                                        const orun::PreparedOfficeRuntime& runtime) {
  // A Result error means the run itself failed. Whether the render succeeded is judged further
  // down from run->success and the file on disk.
  auto run = co_await orun::render(runtime, source, output, svg);
  if (!run) co_return fail(run.error());
  std::error_code ec;
  // The SVG may arrive on stdout instead of in the file, so non-blank stdout is saved when nothing
  // exists at the output path. symlink_status does not follow links, which makes even a dangling
  // link count as existing.
  if (svg && !auth::trim_white_space(run->stdout).empty() && !fs::exists(fs::symlink_status(output, ec))) {
    auto written = create_new_file(output, run->stdout, 0644);
    if (!written) co_return fail(written.error());
  }
  // Success takes three things together: the success flag, a regular file that is not a symlink,
  // and at least one byte. A run that reports success but leaves an empty file therefore ends as
  // office_render_failed.
  if (run->success && fs::is_regular_file(fs::symlink_status(output, ec))) {
    auto bytes = fs::file_size(output, ec);
    // On failure file_size returns the largest possible value, so ec must be tested before the
    // size means anything.
    if (!ec && bytes > 0)
      co_return json{{"outputPath", path_text(output)},
                     {"bytes", bytes},
                     {"elapsedMs", run->elapsed_ms},
                     {"engineVersion", runtime.runtime_version}};
  }
  co_return fail(OrvaneError::other("office_render_failed: " + run->stderr));
}

// Finishes every check before the engine starts, so a refused request leaves no file behind.
runtime::Task<Result<json>> run_render(const DocAiAuthorization& authorization, const json& arguments,
                                       const orun::PreparedOfficeRuntime& runtime) {
  auto path_arg = required_string(arguments, "path");
  if (!path_arg) co_return fail(path_arg.error());
  auto source = authorized_modern_office_read(authorization, *path_arg);
  if (!source) co_return fail(source.error());
  auto output_arg = required_string(arguments, "outputPath");
  if (!output_arg) co_return fail(output_arg.error());
  auto output = authorization.authorize_write(*output_arg);
  if (!output) co_return fail(output.error());
  // Must stay ahead of render_into: the cleanup below may delete the output only because it was
  // new at this point.
  if (auto fresh = ensure_new_output(*source, *output); !fresh) co_return fail(fresh.error());
  auto format = arguments.find("format");
  // Only the exact text "svg" selects SVG. A missing format, another type or any other text leaves
  // svg false.
  bool svg = format != arguments.end() && format->is_string() && format->get_ref<const std::string&>() == "svg";
  if (svg && extension(*source) != "pptx") co_return fail(invalid_office("office_render_svg_requires_pptx"));
  auto rendered = co_await render_into(*source, *output, svg, runtime);
  // Reached only after the freshness check, so it removes what this call produced and not an older
  // file.
  if (!rendered) remove_quietly(*output);
  co_return rendered;
}

// Holds views of string literals, so the constant rows below can be handed around by pointer
// without copies.
struct RouteRow {
  std::string_view engine, tool, reason;
};

// Names the same engine and tool as kPdfRead; only the reason given to the caller differs.
constexpr RouteRow kPdfOcr{"doc_ai", "orvane.doc_ai.pdf_smart_read",
                           "PDF OCR and image-dominant extraction are owned by the prepared PDFium/OCR pipeline."};
constexpr RouteRow kPdfRead{"doc_ai", "orvane.doc_ai.pdf_smart_read",
                            "PDF text extraction is read-only and uses the prepared PDFium/OCR pipeline."};
constexpr RouteRow kPdfDefault{"officecli", "orvane.office.officecli",
                               "OfficeCLI owns PDF rendering and final delivery validation."};
constexpr RouteRow kXlsxData{"doc_ai", "orvane.doc_ai.xlsx_read",
                             "Workbook data extraction and transformation use the structured managed Python component."};
// Chosen only for the "bulk_template" operation, and only when office_engine_route has found the
// request to be bulk.
constexpr RouteRow kBulk{"managed_python_office", "managed_python",
                         "High-volume template expansion is the only default Python Office writer path."};
constexpr RouteRow kOfficeDefault{
    "officecli", "orvane.office.officecli",
    "OfficeCLI is the default writer, editor, inspector, renderer, and validator for user-facing Office files."};

// The batch steps after the copy exists: any failure removes the copy again.
runtime::Task<Result<json>> edit_copy(const fs::path& input, const fs::path& output, const json& operations,
                                      const std::string& fingerprint, const orun::OfficeProcessOutput& baseline,
                                      const orun::PreparedOfficeRuntime& runtime) {
  // The operations travel to the engine as a file, which lives in the cache folder and not beside
  // the user's document.
  auto cache = office_cache_dir();
  if (!cache) co_return fail(cache.error());
  auto dir = create_dir(*cache);
  if (!dir) co_return fail(dir.error());
  // A fresh UUID for each call keeps simultaneous edits from sharing a file. Mode 0600 below
  // limits it to the owner.
  fs::path operations_file = *dir / ("batch-" + util::new_uuid_v4() + ".json");
  auto written = create_new_file(operations_file, operations.dump(), 0600);
  if (!written) co_return fail(written.error());
  // create_new_file reports a name already taken as an outcome and not as an error, so it needs
  // this second test.
  if (*written == CreateOutcome::Exists)
    co_return fail(OrvaneError::io(std::make_error_code(std::errc::file_exists), operations_file.string()));
  auto batch = co_await orun::batch_edit(runtime, output, operations_file);
  // Removed before the result is examined, so that the failure returns below do not leave the file
  // behind.
  remove_quietly(operations_file);
  if (!batch) co_return fail(batch.error());
  if (!batch->success) co_return fail(OrvaneError::other("office_batch_edit_failed: " + batch->stderr));

  auto validation = co_await orun::validate(runtime, output);
  if (!validation) co_return fail(validation.error());
  // The source is read again and compared with the hash taken before the copy. If it changed in
  // the meantime, the output no longer matches the current source and the edit is rejected.
  auto source_now = util::read_file_bytes(input);
  if (!source_now) co_return fail(source_now.error());
  if (sha256_bytes(*source_now) != fingerprint) co_return fail(OrvaneError::security_violation("office_source_changed"));
  std::error_code ec;
  // A missing file, a symlink and an empty file all get the same code. The size is only asked for
  // once the path is known to be a regular file.
  if (!fs::is_regular_file(fs::symlink_status(output, ec))) co_return fail(OrvaneError::other("office_output_empty"));
  auto bytes = fs::file_size(output, ec);
  if (ec) co_return fail(OrvaneError::io(ec, output.string()));
  if (bytes == 0) co_return fail(OrvaneError::other("office_output_empty"));

  // Stands in for validator output that is not JSON, which then counts as zero errors.
  const json no_errors = {{"errors", json::array()}};
  json before = parsed_or(baseline.stdout, no_errors);
  json after = parsed_or(validation->stdout, no_errors);
  // Only an increase is rejected, so a document that already had errors can still be edited: with
  // 3 before, 3 after passes and 4 fails.
  if (validation_error_count(after) > validation_error_count(before))
    co_return fail(OrvaneError::other("office_validation_regression"));
  co_return json{{"outputPath", path_text(output)},
                 {"bytes", bytes},
                 {"batch", parsed_or(batch->stdout, {{"success", true}})},
                 {"validation", std::move(after)},
                 {"elapsedMs", {{"write", batch->elapsed_ms}, {"validate", validation->elapsed_ms}}},
                 {"engineVersion", runtime.runtime_version}};
}

}  // namespace

// The format is judged on the path the gate returned, not on the argument text. The old binary
// formats have a code of their own, apart from the one for every other extension.
Result<fs::path> authorized_modern_office_read(const DocAiAuthorization& authorization, const std::string& path) {
  auto authorized = authorization.authorize_read(path);
  if (!authorized) return fail(authorized.error());
  std::string ext = extension(*authorized);
  if (ext == "docx" || ext == "xlsx" || ext == "pptx") return authorized;
  if (ext == "doc" || ext == "xls" || ext == "ppt") return fail(invalid_office("legacy_office_format_unsupported"));
  return fail(invalid_office("office_format_unsupported"));
}

// Drops the leading dot and folds only A to Z, independent of locale: "Report.DOCX" gives "docx"
// and "a.tar.gz" gives "gz". A file named just ".docx" has no extension for std::filesystem and
// gives an empty string.
std::string extension(const fs::path& path) {
  std::string ext = path.extension().string();
  if (ext.empty() || !util::is_valid_utf8(ext)) return {};
  ext.erase(0, 1);
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// Reads the whole source to hash it, so even a cache hit costs one full read. It creates no
// folder.
Result<fs::path> office_parse_cache_path(const fs::path& source, std::string_view runtime_version,
                                         std::string_view mode) {
  struct stat info {};
  if (::stat(source.c_str(), &info) != 0)
    return fail(OrvaneError::io(std::error_code(errno, std::generic_category()), source.string()));
  auto bytes = util::read_file_bytes(source);
  if (!bytes) return fail(bytes.error());
  // Nanoseconds since the epoch: 1 s and 5 ns give 1,000,000,005. Times before 1970 stay 0, since
  // a negative count would wrap in the unsigned type.
  std::uint64_t modified = 0;
  if (info.st_mtim.tv_sec >= 0)
    modified = static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1'000'000'000u +
               static_cast<std::uint64_t>(info.st_mtim.tv_nsec);
  auto cache = office_cache_dir();
  if (!cache) return fail(cache.error());
  // The parts are joined and hashed again, which gives a plain hash as the file name. That matters
  // for mode, which run_inspect passes as unchecked argument text that might contain a slash. A
  // new modification time alone already leads to a new entry.
  std::string key = sha256_bytes(*bytes) + ":" + std::to_string(modified) + ":" + std::string(runtime_version) + ":" +
                    std::string(mode);
  return *cache / "parse" / (sha256_bytes(key) + ".json");
}

// Decides from its arguments alone, without touching files or processes. The format must match in
// lower case, while an operation it does not know falls to the default row for that format.
Result<json> office_engine_route(const json& arguments, bool python_office_ready, std::string_view runtime_version) {
  auto format = required_string(arguments, "format");
  if (!format) return fail(format.error());
  auto operation = required_string(arguments, "operation");
  if (!operation) return fail(operation.error());
  bool bulk = false;
  // The contains tests must come first, because operator[] on a const object is undefined for a
  // missing key. hasTemplate must be the boolean true; the string "true" does not count.
  if (arguments.contains("hasTemplate") && arguments["hasTemplate"] == true && arguments.contains("itemCount")) {
    auto count = whole_number(arguments["itemCount"]);
    // The limit is exclusive: 19 items are not bulk, 20 are, and then only when the Python
    // packages are ready.
    bulk = count && *count > 19 && python_office_ready;
  }
  const std::string& op = *operation;
  const RouteRow* row = nullptr;
  if (*format == "pdf") {
    row = op == "ocr" ? &kPdfOcr : op == "inspect" || op == "data_transform" ? &kPdfRead : &kPdfDefault;
  } else if (*format == "docx" || *format == "xlsx" || *format == "pptx") {
    // The xlsx data case is tested first. A "bulk_template" request that does not qualify as bulk
    // goes to kOfficeDefault rather than failing.
    if (*format == "xlsx" && op == "data_transform") row = &kXlsxData;
    else row = op == "bulk_template" && bulk ? &kBulk : &kOfficeDefault;
  } else {
    return fail(invalid_office("unsupported Office routing request"));
  }
  return json{{"engine", row->engine},
              {"tool", row->tool},
              {"reason", row->reason},
              {"officecliVersion", runtime_version},
              {"pythonOfficeReady", python_office_ready},
              {"mustNotInstallDependenciesDuringTask", true},
              {"finalValidationTool", "orvane.office.officecli"}};
}

// Accepts several report shapes in order of preference: an "errors" array, then a whole
// "errorCount", then the same search inside "data". So {"data":{"errorCount":2}} gives 2, and an
// array of one error beats an errorCount of 5. Anything else counts as 0.
std::uint64_t validation_error_count(const json& value) {
  if (!value.is_object()) return 0;
  if (auto errors = value.find("errors"); errors != value.end() && errors->is_array()) return errors->size();
  if (auto count = value.find("errorCount"); count != value.end())
    if (auto number = whole_number(*count)) return *number;
  if (auto data = value.find("data"); data != value.end()) return validation_error_count(*data);
  return 0;
}

// Takes its arguments by value so that they live in the coroutine frame across every suspension.
// All checks on paths, formats and operations come before the copy, so a rejected request writes
// nothing.
runtime::Task<Result<json>> run_office_batch_edit(DocAiAuthorization authorization, json arguments,
                                                  orun::PreparedOfficeRuntime runtime) {
  auto input_arg = required_string(arguments, "inputPath");
  if (!input_arg) co_return fail(input_arg.error());
  auto input = authorized_modern_office_read(authorization, *input_arg);
  if (!input) co_return fail(input.error());
  auto output_arg = required_string(arguments, "outputPath");
  if (!output_arg) co_return fail(output_arg.error());
  auto output = authorization.authorize_write(*output_arg);
  if (!output) co_return fail(output.error());
  if (auto fresh = ensure_new_output(*input, *output); !fresh) co_return fail(fresh.error());
  if (extension(*input) != extension(*output)) co_return fail(invalid_office("office_output_format_mismatch"));
  auto operations = arguments.find("operations");
  if (operations == arguments.end() || !operations->is_array())
    co_return fail(OrvaneError::invalid_input("operations 必须是数组"));
  if (auto valid = validate_office_operations(operations->get_ref<const json::array_t&>()); !valid)
    co_return fail(valid.error());

  auto source = util::read_file_bytes(*input);
  if (!source) co_return fail(source.error());
  // Taken before the baseline run and the copy, so edit_copy notices a change made at any moment
  // after this read.
  std::string fingerprint = sha256_bytes(*source);
  // Records the errors the source already has, which edit_copy needs to tell old errors from new
  // ones.
  auto baseline = co_await orun::validate(runtime, *input);
  if (!baseline) co_return fail(baseline.error());
  std::error_code ec;
  // Without an overwrite option copy_file fails if the output has appeared since the freshness
  // check. That return skips the removal, because the file there may belong to someone else.
  fs::copy_file(*input, *output, fs::copy_options::none, ec);
  if (ec) co_return fail(OrvaneError::io(ec, output->string()));
  // edit_copy takes references to locals of this frame. They stay valid because this coroutine is
  // suspended here until it finishes.
  auto edited = co_await edit_copy(*input, *output, *operations, fingerprint, *baseline, runtime);
  if (!edited) remove_quietly(*output);
  co_return edited;
}

// The shell is held by reference and must outlive the task; the other parameters are owned by the
// frame.
runtime::Task<Result<json>> run_office_tool(const platform::Shell& shell, DocAiAuthorization authorization,
                                            std::string short_name, json arguments) {
  // Comes before the dispatch, so every tool needs a prepared runtime, even "route", which only
  // reports its version. An unknown name is likewise rejected only after this step.
  auto prepared = co_await orun::prepare_office_runtime();
  if (!prepared) co_return fail(prepared.error());
  // The runners call find and compare with end() without testing the type. With an empty object in
  // place of null or an array, they report the missing argument instead.
  if (!arguments.is_object()) arguments = json::object();
  if (short_name == "route") {
    auto ready = python_components::installed_doc_ai_office_packages_ready(shell);
    // A readiness check that fails counts as not ready, so routing still answers and merely rules
    // out the bulk row.
    co_return office_engine_route(arguments, ready && *ready, prepared->runtime_version);
  }
  if (short_name == "render") co_return co_await run_render(authorization, arguments, *prepared);
  if (short_name == "inspect") co_return co_await run_inspect(authorization, arguments, *prepared);
  if (short_name == "validate") co_return co_await run_validate(authorization, arguments, *prepared);
  if (short_name == "officecli") co_return co_await run_officecli(authorization, arguments, *prepared);
  // The moves are fine here since nothing after this branch uses the values when it is taken.
  if (short_name == "batch_edit")
    co_return co_await run_office_batch_edit(std::move(authorization), std::move(arguments), std::move(*prepared));
  co_return fail(invalid_office("unknown_office_operation"));
}

}  // namespace orvane::tools::tool_plugins

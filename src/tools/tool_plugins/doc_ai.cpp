/*
 * Runs one document component for a tool call and turns its output into JSON. run_doc_ai_tool_call
 * takes the path from the arguments, has authorize_doc_ai_request pass it through the project
 * check, and for xlsx-write and pdf-annotate puts the rewritten request into a cache file that is
 * removed after the run. run_component picks the runner by tool name; pdf-smart-read goes to
 * run_pdf_smart_read, which reads the text layer and adds OCR when there is too little text.
 * parse_component_output then makes the reply or the error.
 */
#include "tools/tool_plugins/doc_ai.hpp"

#include "auth/unicode_text.hpp"
#include "logging/logger.hpp"
#include "office_runtime/stage_timing.hpp"
#include "platform/paths.hpp"
#include "project_context/project_context_manager.hpp"
#include "tools/tool_plugins/files.hpp"
#include "util/file_read.hpp"
#include "util/json_reader.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames in this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvane::tools::tool_plugins {

namespace {

namespace fs = std::filesystem;
namespace pc = python_components;
using nlohmann::json;

constexpr std::string_view kTarget = "orvane::tools::tool_plugins";
// The average number of non-white-space characters per page from which the text layer is used
// without OCR.
constexpr std::uint64_t kCharactersPerPage = 80;

// A named path member of a request: the snake-case key when it holds a
// string, else the camel-case one; present only when not blank.
struct PathField {
  // The spelling that was found, so that authorize_field writes the canonical path back under the
  // same name.
  std::string key;
  std::string text;
};

// A member of another type is passed over, but a blank string ends the search: with a blank
// snake-case value the camel-case one is not read.
std::optional<PathField> path_field(const json& object, std::string_view snake, std::string_view camel) {
  if (!object.is_object()) return std::nullopt;
  for (std::string_view key : {snake, camel}) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) continue;
    auto text = auth::trim_white_space(it->get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    return PathField{std::string(key), std::string(text)};
  }
  return std::nullopt;
}

// Tests the text as the request gave it, so it has to run before authorize_field replaces that
// text with the canonical path.
Result<void> require_absolute(const PathField& field, std::string_view name) {
  if (fs::path(field.text).is_absolute()) return {};
  return fail(OrvaneError::invalid_input("doc-ai request 的 " + std::string(name) + " 必须使用绝对路径"));
}

// Authorizes the field and writes the canonical form back into `object`.
Result<fs::path> authorize_field(json& object, const PathField& field, const DocAiAuthorization& authorization) {
  // Input and template paths come through here as well as outputs, so they all take the write
  // check.
  auto authorized = authorization.authorize_write(field.text);
  if (!authorized) return fail(authorized.error());
  object[field.key] = authorized->string();
  return authorized;
}

// Changes `request` in place: after success its output and template members hold canonical paths,
// ready for write_checked_request. On failure it may be half rewritten, and the caller drops it.
Result<void> check_xlsx_write(json& request, const fs::path& request_path, const DocAiAuthorization& authorization) {
  auto output_field = path_field(request, "output_path", "outputPath");
  if (!output_field) return fail(OrvaneError::invalid_input("xlsx-write request 缺少 output_path"));
  if (auto absolute = require_absolute(*output_field, "output_path"); !absolute) return absolute;
  auto output = authorize_field(request, *output_field, authorization);
  if (!output) return fail(output.error());
  // Without a template the request file stands in as the source, so the output is still compared
  // with something.
  fs::path source = request_path;
  if (auto template_field = path_field(request, "template_path", "templatePath")) {
    if (auto absolute = require_absolute(*template_field, "template_path"); !absolute) return absolute;
    auto template_path = authorize_field(request, *template_field, authorization);
    if (!template_path) return fail(template_path.error());
    source = *template_path;
  }
  // An existing file fails the rule, so the request file itself is covered too.
  return ensure_new_output(source, *output);
}

// Counts code points other than white space in the "text" member, 0 when it is missing or not a
// string. For example "页 1" is five bytes and counts as 2.
std::uint64_t text_characters(const json& document) {
  auto text = document.is_object() ? document.find("text") : document.end();
  if (!document.is_object() || text == document.end() || !text->is_string()) return 0;
  const std::string& value = text->get_ref<const std::string&>();
  std::uint64_t count = 0;
  for (std::size_t pos = 0; pos < value.size();) {
    if (std::size_t space = auth::white_space_at(value, pos)) {
      pos += space;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(value[pos]);
    // The lead byte gives the length of the sequence. This relies on valid UTF-8, which
    // json::parse has already enforced for the document; on broken bytes the steps would drift.
    pos += c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    ++count;
  }
  return count;
}

// A missing or empty "pages" counts as one page, so the threshold in run_pdf_smart_read stays at
// 80 characters and does not drop to 0, which a document without text would meet.
std::uint64_t page_count(const json& document) {
  auto pages = document.is_object() ? document.find("pages") : document.end();
  if (!document.is_object() || pages == document.end() || !pages->is_array() || pages->empty()) return 1;
  return pages->size();
}

// Turns the parser's exception into a Result, so none leaves through the coroutines; each caller
// adds its own prefix to the text.
Result<json> parse_any(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const std::exception& error) {
    return fail(OrvaneError::other(util::parse_error_text(error)));
  }
}

// Dresses a JSON value as the output of a successful run, so parse_component_output can treat
// pdf-smart-read like the components that print JSON themselves.
pc::PythonComponentToolOutput composed(const json& value) {
  return {value.dump(), "", true};
}

// `shell` and `component_tool` are references held across suspension, so they must outlive the
// task; run_doc_ai_tool_call awaits it at once. An unknown name ends as invalid input.
runtime::Task<Result<pc::PythonComponentToolOutput>> run_component(const platform::Shell& shell,
                                                                   const std::string& component_tool,
                                                                   const fs::path& path) {
  std::string argument = path.string();
  std::string tool = component_tool;
  if (tool == "markitdown" || tool == "xlsx-read" || tool == "xlsx-write" || tool == "pdf-annotate")
    co_return co_await pc::run_doc_ai_tool(shell, std::move(tool), std::move(argument));
  if (tool == "pdf-text") co_return co_await pc::run_doc_ai_pdf_text(shell, std::move(argument));
  if (tool == "paddleocr") co_return co_await pc::run_doc_ai_paddleocr(shell, std::move(argument));
  if (tool == "docling") {
    std::string component = "doc-ai-ocr";
    // Copied before `component` is moved into the call below.
    std::string label = component;
    co_return co_await pc::run_python_component_tool(shell, std::move(component), std::move(label), std::move(tool),
                                                     std::move(argument));
  }
  if (tool == "pdf-smart-read") co_return co_await run_pdf_smart_read(shell, path);
  co_return fail(OrvaneError::invalid_input("未知 doc-ai 工具: " + tool));
}

// The checked request in a new private file of the cache folder.
Result<fs::path> write_checked_request(const json& request) {
  auto cache = platform::paths::app_cache_dir();
  if (!cache) return fail(OrvaneError::other("doc_ai_cache_unavailable: " + cache.error()));
  fs::path dir = *cache / "doc-ai";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(OrvaneError::io(ec, dir.string()));
  // A fresh UUID gives each call its own file, so calls running at the same time do not share a
  // request.
  fs::path path = dir / ("request-" + util::new_uuid_v4() + ".json");
  auto created = create_new_file(path, request.dump(), 0600);
  if (!created) return fail(created.error());
  // A taken name is an error here, because the file found there does not hold this request. On
  // success the caller has to remove the file.
  if (*created == CreateOutcome::Exists) return fail(OrvaneError::io(std::make_error_code(std::errc::file_exists), path.string()));
  return path;
}

}  // namespace

// Both checks make the same authorize_path call and use projects_ without a test, so the object
// must be built with a non-null manager.
Result<fs::path> DocAiAuthorization::authorize_read(const fs::path& path) const { return projects_->authorize_path(path); }
Result<fs::path> DocAiAuthorization::authorize_write(const fs::path& path) const { return projects_->authorize_path(path); }

Result<std::string> required_path_arg(const json& arguments) {
  const json* value = nullptr;
  if (arguments.is_object()) {
    auto path = arguments.find("path");
    auto alias = arguments.find("requestPath");
    // "path" wins whenever it is present, even when blank or not a string; "requestPath" is read
    // when "path" is absent.
    if (path != arguments.end()) value = &*path;
    else if (alias != arguments.end()) value = &*alias;
  }
  if (value && value->is_string()) {
    auto text = auth::trim_white_space(value->get_ref<const std::string&>());
    if (!text.empty()) return std::string(text);
  }
  return fail(OrvaneError::invalid_input("缺少授权文件路径"));
}

Result<AuthorizedDocAiRequest> authorize_doc_ai_request(std::string_view component_tool,
                                                        const DocAiAuthorization& authorization,
                                                        const std::string& path) {
  auto authorized = authorization.authorize_read(path);
  if (!authorized) return fail(authorized.error());
  AuthorizedDocAiRequest result{*authorized, std::nullopt};
  // The other tools get the authorized file itself; an empty checked_request tells
  // run_doc_ai_tool_call that no copy is needed.
  if (component_tool != "pdf-annotate" && component_tool != "xlsx-write") return result;
  // The request is read once, and this parsed value is both checked and later written out, so a
  // change to the file after this point does not reach the component.
  auto request = read_doc_ai_request_json(result.path);
  if (!request) return fail(request.error());
  if (component_tool == "xlsx-write") {
    // A pdf-annotate request is either a batch with an "items" array or a single item at the top
    // level. Anything without such an array is checked as one item, and a batch stops at its first
    // bad item.
    if (auto checked = check_xlsx_write(*request, result.path, authorization); !checked) return fail(checked.error());
  } else if (auto items = request->is_object() ? request->find("items") : request->end();
             request->is_object() && items != request->end() && items->is_array()) {
    for (auto& item : *items)
      if (auto checked = validate_pdf_annotate_item_paths(item, authorization); !checked) return fail(checked.error());
  } else if (auto checked = validate_pdf_annotate_item_paths(*request, authorization); !checked) {
    return fail(checked.error());
  }
  result.checked_request = std::move(*request);
  return result;
}

Result<json> read_doc_ai_request_json(const fs::path& path) {
  auto bytes = util::read_file_bytes(path);
  if (!bytes) return fail(bytes.error());
  auto value = parse_any(*bytes);
  if (!value) return fail(OrvaneError::invalid_input("doc-ai request 不是合法 JSON: " + value.error().detail()));
  return value;
}

Result<void> validate_pdf_annotate_item_paths(json& item, const DocAiAuthorization& authorization) {
  auto input = path_field(item, "input_path", "inputPath");
  if (!input) return fail(OrvaneError::invalid_input("pdf-annotate request 缺少 input_path"));
  auto output = path_field(item, "output_path", "outputPath");
  if (!output) return fail(OrvaneError::invalid_input("pdf-annotate request 缺少 output_path"));
  if (auto absolute = require_absolute(*input, "input_path"); !absolute) return absolute;
  if (auto absolute = require_absolute(*output, "output_path"); !absolute) return absolute;
  // Both paths are put into canonical form before ensure_new_output, which compares them as
  // written: two spellings of one file would otherwise look different.
  auto input_path = authorize_field(item, *input, authorization);
  if (!input_path) return fail(input_path.error());
  auto output_path = authorize_field(item, *output, authorization);
  if (!output_path) return fail(output_path.error());
  return ensure_new_output(*input_path, *output_path);
}

Result<json> parse_component_output(std::string_view component_tool, const pc::PythonComponentToolOutput& output) {
  // Standard error may hold any bytes, and the message has to be valid UTF-8 to be put into JSON.
  if (!output.success) return fail(OrvaneError::other(util::to_valid_utf8(output.stderr_bytes)));
  // The markitdown output is Markdown text, not JSON, so it is wrapped instead of parsed.
  if (component_tool == "markitdown")
    return json{{"format", "markdown"}, {"text", util::to_valid_utf8(output.stdout_bytes)}};
  auto value = parse_any(output.stdout_bytes);
  if (!value)
    return fail(OrvaneError::other(std::string(component_tool) + " 输出不是 JSON: " + value.error().detail()));
  return value;
}

runtime::Task<Result<pc::PythonComponentToolOutput>> run_pdf_smart_read(const platform::Shell& shell, fs::path path) {
  auto start = std::chrono::steady_clock::now();
  std::string argument = path.string();
  auto text_run = co_await pc::run_doc_ai_pdf_text(shell, argument);
  if (!text_run) co_return fail(text_run.error());
  // A failed run goes back unchanged, so that parse_component_output reports its standard error.
  if (!text_run->success) co_return text_run;
  auto document = parse_any(text_run->stdout_bytes);
  if (!document) co_return fail(OrvaneError::other("pdf_text 输出无效: " + document.error().detail()));

  // Both counts are taken before the document is moved into the result; afterwards it would be
  // empty.
  const std::uint64_t pages = page_count(*document);
  const std::uint64_t characters = text_characters(*document);
  // The threshold grows with the page count: 3 pages need 240 characters, so 240 returns the text
  // layer alone and 239 goes on to OCR.
  if (characters >= pages * kCharactersPerPage) {
    office_runtime::record_model_stage(office_runtime::elapsed_ms_since(start));
    json result = {{"document", std::move(*document)}, {"engine", "pdfium"}, {"ocrUsed", false}};
    co_return composed(result);
  }
  logging::info(kTarget, "PDF text coverage below OCR threshold",
                {{"event", "doc_ai.pdf_ocr_selected"}, {"page_count", pages}, {"text_chars", characters}});
  auto ocr_run = co_await pc::run_doc_ai_paddleocr(shell, argument);
  if (!ocr_run) co_return fail(ocr_run.error());
  // Recorded before the success test, so a failed OCR run is timed too. The time runs from the
  // start and includes the text pass.
  office_runtime::record_model_stage(office_runtime::elapsed_ms_since(start));
  if (!ocr_run->success) co_return ocr_run;
  auto ocr = parse_any(ocr_run->stdout_bytes);
  if (!ocr) co_return fail(OrvaneError::other("OCR 输出无效: " + ocr.error().detail()));
  // The text layer is kept beside the OCR result, and the counts that led to OCR go along in
  // "textCoverage".
  json result = {{"document", std::move(*document)},
                 {"engine", "pdfium+paddleocr"},
                 {"ocr", std::move(*ocr)},
                 {"ocrUsed", true},
                 {"textCoverage", {{"characters", characters}, {"pages", pages}}}};
  co_return composed(result);
}

// The tool name, authorization and arguments are taken by value so that they live in the coroutine
// frame across suspension; `shell` is a reference the caller must keep alive until the task ends.
runtime::Task<Result<json>> run_doc_ai_tool_call(const platform::Shell& shell, std::string component_tool,
                                                 DocAiAuthorization authorization, json arguments) {
  auto path = required_path_arg(arguments);
  if (!path) co_return fail(path.error());
  auto request = authorize_doc_ai_request(component_tool, authorization, *path);
  if (!request) co_return fail(request.error());
  fs::path run_path = request->path;
  std::optional<fs::path> checked_copy;
  if (request->checked_request) {
    auto written = write_checked_request(*request->checked_request);
    if (!written) co_return fail(written.error());
    checked_copy = *written;
    run_path = *written;
  }
  auto output = co_await run_component(shell, component_tool, run_path);
  // Removed before the result is examined, so the copy goes after a failed run as well as a good
  // one.
  if (checked_copy) remove_quietly(*checked_copy);
  if (!output) co_return fail(output.error());
  co_return parse_component_output(component_tool, *output);
}

}  // namespace orvane::tools::tool_plugins

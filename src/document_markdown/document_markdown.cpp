/*
 * Converts a local file to Markdown by running an external converter and cleaning up its output.
 * The public entry points differ just in the runner they build; all of them meet in one function
 * that checks the file, awaits the runner and passes its output on. That last step validates the
 * encoding, limits the length and refuses blank text. The program launcher and the file check are
 * also used by the OCR conversion, which applies its own output limits. The one piece of shared
 * state is the converter time limit.
 */
#include "document_markdown/document_markdown.hpp"

#include <algorithm>
#include <array>
#include <atomic>

#include "chat/text.hpp"
#include "process_utils.hpp"
#include "runtime/child_process.hpp"
#include "util/utf8.hpp"

namespace orvane::document_markdown {

namespace {

namespace fs = std::filesystem;

// The two lists overlap: "html", "htm" and "xml" are in both, so a caller that treats the groups
// differently must decide which one to ask first.
constexpr std::array<std::string_view, 29> kPlainText = {
    "c",   "h",   "md",  "ts",  "js",  "rs",  "py",  "go",  "rb",   "txt",  "csv",  "tsv",  "yml",  "sql",     "log",
    "ini", "tsx", "jsx", "php", "cpp", "css", "htm", "xml", "json", "toml", "yaml", "java", "html", "markdown"};
constexpr std::array<std::string_view, 8> kConvertible = {"docx", "xlsx", "pptx", "html", "pdf", "xls", "htm", "xml"};

// Milliseconds, shared by the whole process. It is atomic because it may be set while conversions
// run on other threads; each run loads it once, so a change leaves started runs alone.
std::atomic<std::int64_t> converter_timeout_ms{120000};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& set, const std::optional<std::string>& ext) {
  return ext && std::find(set.begin(), set.end(), *ext) != set.end();
}

// Gives the length a lead byte promises, or 0 for a byte that cannot start a character: a
// continuation byte, or 0xF8 and above. Overlong and otherwise bad sequences are left to the
// validity check in the caller.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

// Where the first invalid sequence of invalid text starts, for the refusal.
std::string utf8_error_description(std::string_view text) {
  std::size_t at = 0;
  std::size_t len = 0;
  while (at < text.size()) {
    len = sequence_length(static_cast<unsigned char>(text[at]));
    // The length tests must come before substr, which would otherwise shorten the slice at the end
    // of the text without notice.
    if (len == 0 || at + len > text.size() || !util::is_valid_utf8(text.substr(at, len))) break;
    at += len;
  }
  // Incomplete means that the text ends inside a character. For the bytes 61 62 E4 B8, the lead at
  // index 2 promises three bytes and two remain, so it is incomplete from index 2; 61 62 E4 61 is
  // invalid there, since 61 is no continuation byte.
  const bool cut_short = len != 0 && at + len > text.size() &&
                         std::all_of(text.begin() + at + 1, text.end(),
                                     [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; });
  return (cut_short ? "incomplete utf-8 byte sequence from index " : "invalid utf-8 sequence from index ") +
         std::to_string(at);
}

// Cuts at `limit` bytes or earlier, never inside a character.
std::string_view utf8_cut(std::string_view text, std::size_t limit) {
  // Otherwise the byte at the limit is the first one to drop. If it continues a character, the
  // loop steps back to that character's lead byte, so a three-byte character starting at limit - 1
  // is dropped whole.
  if (text.size() <= limit) return text;
  std::size_t at = limit;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return text.substr(0, at);
}

Result<std::string> markdown_from_output(ToolOutput output) {
  if (!output.success) return fail(OrvaneError::other("MarkItDown 转换失败: " + summarize_stderr(output.stderr_bytes)));
  output.stderr_bytes.clear();
  std::string& text = output.stdout_bytes;
  if (!util::is_valid_utf8(text))
    return fail(OrvaneError::other("MarkItDown 输出不是 UTF-8: " + utf8_error_description(text)));
  // Measured before the NUL bytes are removed, so output over the limit gets the marker even if
  // the removal brings it under.
  const bool too_long = text.size() > kMaxMarkdownBytes;
  std::erase(text, '\0');
  if (too_long) {
    // The limit covers the converted text alone; the marker is added on top of it.
    text.resize(utf8_cut(text, kMaxMarkdownBytes).size());
    text += kTruncatedMarker;
  }
  std::string trimmed(chat::trim(text));
  if (trimmed.empty()) return fail(OrvaneError::other("MarkItDown 未提取到文本"));
  return trimmed;
}

}  // namespace

void set_converter_timeout_for_tests(std::chrono::milliseconds timeout) { converter_timeout_ms = timeout.count(); }

Result<void> check_input_file(const fs::path& path, std::string_view converter) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec) return fail(OrvaneError::io(ec));
  if (!fs::is_regular_file(status)) return fail(OrvaneError::invalid_input("请选择一个普通文件"));
  const auto size = fs::file_size(path, ec);
  if (ec) return fail(OrvaneError::io(ec));
  // A file of exactly 52,428,800 bytes is still accepted.
  if (size > kMaxInputBytes)
    return fail(OrvaneError::invalid_input("文件超过 50MB，暂不进入 " + std::string(converter) + " 转换"));
  return {};
}

// The file is checked before the runner is called, so a refused file starts no process. The runner
// is held by value and stays alive in the coroutine frame while its task is awaited.
runtime::Task<Result<std::string>> convert_file_to_markdown_with_runner(fs::path path, ToolRunner runner) {
  if (auto checked = check_input_file(path, "Markdown"); !checked) co_return fail(checked.error());
  std::string argument = path.string();
  auto running = runner(std::move(argument));
  auto output = co_await std::move(running);
  if (!output) co_return fail(output.error());
  co_return markdown_from_output(std::move(*output));
}

runtime::Task<Result<std::string>> convert_file_to_markdown_with_app(fs::path path, const platform::Shell& shell) {
  // Captures shell by reference, so the shell must outlive the returned task.
  ToolRunner runner = [&shell](std::string argument) {
    std::string tool = "markitdown";
    return python_components::run_doc_ai_tool(shell, std::move(tool), std::move(argument));
  };
  auto converting = convert_file_to_markdown_with_runner(std::move(path), std::move(runner));
  co_return co_await std::move(converting);
}

runtime::Task<Result<std::string>> convert_file_to_markdown_with_command(fs::path path, std::string command) {
  ToolRunner runner = [command = std::move(command)](std::string argument) {
    // The lambda's call operator is const, so the captured command cannot be moved out and is
    // copied for each call.
    std::string program = command;
    std::string label = "markitdown";
    return run_converter_program(std::move(program), std::move(argument), std::move(label));
  };
  auto converting = convert_file_to_markdown_with_runner(std::move(path), std::move(runner));
  co_return co_await std::move(converting);
}

runtime::Task<Result<ToolOutput>> run_converter_program(std::string program, std::string argument,
                                                        std::string label) {
  auto spec = process_utils::async_command_for_script(std::move(program));
  spec.args.push_back(std::move(argument));
  // Destroying the task while it waits ends the child too, so an abandoned conversion does not go
  // on running.
  spec.kill_on_drop = true;
  spec.stdout_mode = runtime::Stdio::Pipe;
  spec.stderr_mode = runtime::Stdio::Pipe;
  const std::chrono::milliseconds limit(converter_timeout_ms.load());
  // Whole output: the callers apply their own limits to what came back.
  auto running = runtime::run_to_completion(std::move(spec), limit, std::size_t(1) << 40);
  auto run = co_await std::move(running);
  if (!run) {
    // An I/O error is described by its system code, any other kind by its detail text.
    const auto& error = run.error();
    const std::string system = error.kind() == OrvaneError::Kind::Io ? error.io_code().message() : error.detail();
    co_return fail(OrvaneError::other(label + " 启动失败: " + system));
  }
  // Tested before the output is built, so text captured up to the time limit is not passed on as a
  // result.
  if (run->status.timed_out) co_return fail(OrvaneError::other(label + " 转换超时"));
  // A failing exit status is not an error at this level: it becomes success = false, and the
  // caller words the refusal.
  co_return ToolOutput{std::move(run->stdout_text), std::move(run->stderr_text), run->status.success()};
}

std::string summarize_stderr(std::string_view stderr_bytes) {
  return stderr_bytes.empty() ? "组件未返回错误详情" : "组件执行失败，错误详情已隐藏";
}

std::optional<std::string> lower_extension(const fs::path& path) {
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  // Examples: "a.tar.GZ" gives "gz", ".profile" gives none and ".a.txt" gives "txt". A name ending
  // in a dot gives an empty extension, which is in neither list.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!util::is_valid_utf8(ext)) return std::nullopt;
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

bool is_plain_text_ext(const std::optional<std::string>& ext) { return in(kPlainText, ext); }
bool is_markdown_convertible(const std::optional<std::string>& ext) { return in(kConvertible, ext); }

}  // namespace orvane::document_markdown

// One local file to Markdown text through MarkItDown (the "markitdown" tool
// of the "doc-ai" component, or a converter program the caller names), and
// the two extension lists that tell callers which files are read as text and
// which go through MarkItDown. No path permission check here: callers pass
// paths they have authorised or chosen. A converter's standard error is
// never shown, only summarised.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "contracts/error.hpp"
#include "platform/fwd.hpp"
#include "python_components/tool_runner.hpp"
#include "runtime/runtime.hpp"

namespace orvane::document_markdown {

using ToolOutput = python_components::PythonComponentToolOutput;
// Runs the converter with the file path as its one argument.
using ToolRunner = std::function<runtime::Task<Result<ToolOutput>>(std::string path)>;

inline constexpr std::uintmax_t kMaxInputBytes = 52'428'800;  // 50 MiB
inline constexpr std::size_t kMaxMarkdownBytes = 524'288;    // 512 KiB
inline constexpr std::string_view kTruncatedMarker = "\n…（文档转换结果较长，已截断）";

runtime::Task<Result<std::string>> convert_file_to_markdown_with_runner(std::filesystem::path path,
                                                                        ToolRunner runner);
runtime::Task<Result<std::string>> convert_file_to_markdown_with_app(std::filesystem::path path,
                                                                     const platform::Shell& shell);
// The program `command` (one path, never split or given to a shell) in place
// of the component tool.
runtime::Task<Result<std::string>> convert_file_to_markdown_with_command(std::filesystem::path path,
                                                                         std::string command);

// Runs `program` with `argument`, both streams captured, killed at the
// converter time limit or when the caller gives up. Failures name `label`:
// "<label> 启动失败: <system text>", "<label> 转换超时".
runtime::Task<Result<ToolOutput>> run_converter_program(std::string program, std::string argument,
                                                        std::string label);
// 120 s; injectable for tests.
void set_converter_timeout_for_tests(std::chrono::milliseconds timeout);

// The regular-file and 50 MiB checks before any converter starts;
// `converter` names the conversion in the size refusal.
Result<void> check_input_file(const std::filesystem::path& path, std::string_view converter);

// "组件执行失败，错误详情已隐藏" for any byte, else "组件未返回错误详情".
std::string summarize_stderr(std::string_view stderr_bytes);

// The text after the last dot of the file name, A-Z lower-cased; none without
// a dot, for a name that starts with its only dot, or when not valid UTF-8.
std::optional<std::string> lower_extension(const std::filesystem::path& path);

// Exact byte comparison: callers pass the extension already ASCII-lower-cased.
bool is_plain_text_ext(const std::optional<std::string>& extension);
bool is_markdown_convertible(const std::optional<std::string>& extension);

}  // namespace orvane::document_markdown

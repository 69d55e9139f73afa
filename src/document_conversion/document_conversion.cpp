/*
 * Turns one document into a structured result by handing it to one of two external converters and
 * reading back what it produced. Both paths end in the same result type, which is what lets an OCR
 * run stand in for a failed MarkItDown run on a PDF. The MarkItDown path fills in the Markdown
 * alone; the OCR path sends the program's standard output through a parser that also checks
 * content and asset paths. No state is kept between conversions.
 */
#include "document_conversion/document_conversion.hpp"

#include <algorithm>
#include <cstdlib>

#include "chat/text.hpp"
#include "python_components/tool_runner.hpp"
#include "util/utf8.hpp"

namespace orvane::document_conversion {

namespace {

namespace fs = std::filesystem;
namespace dm = document_markdown;

// Empty, absolute, or with a ".." or root part.
bool unsafe_asset_path(const std::string& text) {
  if (text.empty()) return true;
  const fs::path path(text);
  // A Windows path such as "C:x" has a root name without being absolute, so both tests are needed.
  if (path.is_absolute() || path.has_root_path()) return true;
  // Compares whole path components: "a/../b" is refused, while "a..b/c" passes.
  return std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
}

// The variable's value when set and valid Unicode; read anew for every conversion.
std::optional<std::string> paddle_command() {
  const char* value = std::getenv("ORVANE_PADDLEOCR_CMD");
  if (value == nullptr || !util::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

DocumentEngine choose_engine(const std::optional<std::string>& extension) {
  // With no extension both lookups are false, so the file goes to OCR, as does "png"; "docx" and
  // "txt" go to MarkItDown.
  return dm::is_markdown_convertible(extension) || dm::is_plain_text_ext(extension) ? DocumentEngine::MarkItDown
                                                                                    : DocumentEngine::PaddleOcr;
}

bool is_pdf(const fs::path& path) { return dm::lower_extension(path) == "pdf"; }

runtime::Task<Result<DocumentConversionResult>> convert_document(const platform::Shell& shell, fs::path path,
                                                                 std::optional<DocumentEngine> force_engine) {
  const DocumentEngine engine = force_engine ? *force_engine : choose_engine(dm::lower_extension(path));
  if (engine == DocumentEngine::PaddleOcr) {
    auto ocr = convert_with_paddle(shell, std::move(path));
    co_return co_await std::move(ocr);
  }
  // A copy is handed over because path is needed again below, for the PDF test and for the OCR
  // run.
  fs::path markitdown_path = path;
  auto markitdown = convert_with_markitdown(shell, std::move(markitdown_path));
  auto converted = co_await std::move(markitdown);
  // Success, a forced engine and any file that is not a PDF all end here, so a caller who forces
  // MarkItDown sees its error directly.
  if (converted || force_engine || !is_pdf(path)) co_return converted;
  auto ocr = convert_with_paddle(shell, std::move(path));
  auto fallback = co_await std::move(ocr);
  if (fallback) co_return fallback;
  co_return converted;  // MarkItDown's error; the OCR error is dropped
}

runtime::Task<Result<DocumentConversionResult>> convert_with_markitdown(const platform::Shell& shell, fs::path path) {
  auto converting = dm::convert_file_to_markdown_with_app(std::move(path), shell);
  auto markdown = co_await std::move(converting);
  if (!markdown) co_return fail(markdown.error());
  DocumentConversionResult result;
  result.engine = DocumentEngine::MarkItDown;
  result.markdown = std::move(*markdown);
  co_return result;
}

runtime::Task<Result<DocumentConversionResult>> convert_with_paddle(const platform::Shell& shell, fs::path path) {
  // The MarkItDown path gets this same check inside its runner; here it has to come before either
  // OCR program is started.
  if (auto checked = dm::check_input_file(path, "PaddleOCR"); !checked) co_return fail(checked.error());
  // Taken before path can be moved from. Just one branch of the conditional below runs, so either
  // path or argument is consumed, not both.
  std::string argument = path.string();
  auto program = paddle_command();
  auto running = program ? run_command(std::move(*program), std::move(path))
                         : python_components::run_doc_ai_paddleocr(shell, std::move(argument));
  auto output = co_await std::move(running);
  if (!output) co_return fail(output.error());
  co_return parse_paddle_output(std::move(*output));
}

runtime::Task<Result<ToolOutput>> run_command(std::string program, fs::path path) {
  std::string argument = path.string();
  std::string label = "PaddleOCR";
  auto running = dm::run_converter_program(std::move(program), std::move(argument), std::move(label));
  co_return co_await std::move(running);
}

Result<DocumentConversionResult> parse_paddle_output(ToolOutput output) {
  // The exit status comes first, so output printed by a failed run is not parsed.
  if (!output.success)
    return fail(OrvaneError::other("PaddleOCR 转换失败: " + dm::summarize_stderr(output.stderr_bytes)));
  if (output.stdout_bytes.size() > kMaxPaddleOutputBytes) return fail(OrvaneError::other("PaddleOCR 输出超过 2048KB"));
  auto read = read_conversion_result(output.stdout_bytes);
  if (!read) return fail(OrvaneError::other("PaddleOCR 输出不是合法 JSON: " + read.error().detail()));
  DocumentConversionResult result = std::move(*read);
  // Overwrites whatever engine the program printed, so the result names the converter that really
  // ran.
  result.engine = DocumentEngine::PaddleOcr;
  if (result.capabilities.empty()) result.capabilities = all_paddle_capabilities();
  // Markdown made of whitespace does not count as content, but a single block or table does, even
  // when its text is absent.
  const bool has_content = (result.markdown && !chat::trim(*result.markdown).empty()) || result.json ||
                           !result.blocks.empty() || !result.tables.empty();
  if (!has_content) return fail(OrvaneError::other("PaddleOCR 没有可审核内容，请检查输入文件或模型输出"));
  // One bad path rejects the whole result; the asset is not dropped on its own.
  for (const auto& asset : result.assets)
    if (unsafe_asset_path(asset.path)) return fail(OrvaneError::other("PaddleOCR 资源路径不安全: " + asset.path));
  return result;
}

}  // namespace orvane::document_conversion

// One document inside an added project to Markdown and structured content,
// by MarkItDown (the "doc-ai" component) or PaddleOCR (the program named by
// ORVANE_PADDLEOCR_CMD, else the "doc-ai-ocr" component). The extension
// decides unless the caller forces an engine; a PDF that MarkItDown cannot
// convert is tried once with PaddleOCR. Callers pass authorised paths. The
// OCR converter's standard error is never shown, only summarised.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "contracts/error.hpp"
#include "document_conversion/records.hpp"
#include "document_markdown/document_markdown.hpp"
#include "platform/fwd.hpp"
#include "runtime/runtime.hpp"

namespace orvane::document_conversion {

using document_markdown::ToolOutput;

inline constexpr std::size_t kMaxPaddleOutputBytes = 2'097'152;  // 2 MiB

runtime::Task<Result<DocumentConversionResult>> convert_document(const platform::Shell& shell,
                                                                 std::filesystem::path path,
                                                                 std::optional<DocumentEngine> force_engine);
runtime::Task<Result<DocumentConversionResult>> convert_with_markitdown(const platform::Shell& shell,
                                                                        std::filesystem::path path);
runtime::Task<Result<DocumentConversionResult>> convert_with_paddle(const platform::Shell& shell,
                                                                    std::filesystem::path path);
// The program of ORVANE_PADDLEOCR_CMD with the document as its one argument.
runtime::Task<Result<ToolOutput>> run_command(std::string program, std::filesystem::path path);
Result<DocumentConversionResult> parse_paddle_output(ToolOutput output);

// Plain-text files go to MarkItDown too: OCR can only fail on them.
DocumentEngine choose_engine(const std::optional<std::string>& extension);
bool is_pdf(const std::filesystem::path& path);

}  // namespace orvane::document_conversion

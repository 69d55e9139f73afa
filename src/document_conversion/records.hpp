// The records of a document conversion: the result the page receives, which
// is also the document the OCR converter prints, with its blocks, tables,
// assets and the OCR engine's capability names. The reader is strict about
// what it knows (types, repeated keys, missing required keys, names outside
// the lists) and skips keys it does not know; the writer writes every key,
// null for an absent value and for a number that is not finite.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/error.hpp"

namespace orvane::document_conversion {

enum class DocumentEngine { MarkItDown, PaddleOcr };

enum class PaddleCapability {
  GeneralOcr, MultilingualOcr, HandwritingAndRareText, DocumentOrientation, DocumentUnwarping,
  TextLineOrientation, LayoutAnalysis, MarkdownExport, JsonExport, TableRecognition, TableHtmlExport,
  FormulaRecognition, SealRecognition, ChartParsing, StructureV3, PaddleOcrVl, DocumentQuestionAnswering,
  ChatOcr, DocumentTranslation, DocxExport, ReviewVisualization, OfflineModelBundle, ModelFineTuning,
  AccelerationBackend, BrowserOcr, ServingIntegration,
};

// In declaration order, which is also the order of the default list.
inline constexpr std::array<std::string_view, 26> kPaddleCapabilityNames = {
    "general_ocr", "multilingual_ocr", "handwriting_and_rare_text", "document_orientation",
    "document_unwarping", "text_line_orientation", "layout_analysis", "markdown_export", "json_export",
    "table_recognition", "table_html_export", "formula_recognition", "seal_recognition", "chart_parsing",
    "structure_v3", "paddle_ocr_vl", "document_question_answering", "chat_ocr", "document_translation",
    "docx_export", "review_visualization", "offline_model_bundle", "model_fine_tuning",
    "acceleration_backend", "browser_ocr", "serving_integration"};

std::vector<PaddleCapability> all_paddle_capabilities();

using BoundingBox = std::array<double, 4>;

struct DocumentBlock {
  std::string kind;
  std::optional<std::string> text;
  std::optional<double> confidence;
  std::optional<BoundingBox> bbox;
};

struct DocumentTable {
  std::optional<std::string> html;
  std::optional<std::string> markdown;
  std::optional<double> confidence;
  std::optional<BoundingBox> bbox;
};

struct DocumentAsset {
  std::string kind;
  std::string path;
};

struct DocumentConversionResult {
  DocumentEngine engine = DocumentEngine::MarkItDown;
  std::optional<std::string> markdown;
  std::optional<nlohmann::json> json;  // a JSON null reads as absent
  std::vector<DocumentBlock> blocks;
  std::vector<DocumentTable> tables;
  std::vector<DocumentAsset> assets;
  std::optional<double> confidence;
  std::vector<PaddleCapability> capabilities;
};

// The command's argument `request`.
struct DocumentConvertRequest {
  std::string path;
  std::optional<DocumentEngine> force_engine;
};

// Failures are serialization errors carrying the reader's message (with line
// and column when read from text).
Result<DocumentConversionResult> read_conversion_result(std::string_view text);
Result<DocumentConvertRequest> read_convert_request(const nlohmann::json& value);

nlohmann::ordered_json to_json(const DocumentConversionResult& result);
// By their names.
void to_json(nlohmann::ordered_json& j, DocumentEngine engine);
void to_json(nlohmann::ordered_json& j, PaddleCapability capability);

}  // namespace orvane::document_conversion

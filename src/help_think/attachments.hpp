// Files attached for Help Think: read once, summarised as redacted text (or a
// fixed note for files that are not read), stored with name, extension, size
// and SHA-256 in help_think_file_summaries, at most one row per session and
// content. The file itself is never kept.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "contracts/error.hpp"
#include "platform/fwd.hpp"
#include "runtime/runtime.hpp"

namespace orvane::storage {
class StorageEngine;
namespace sqlite {
class Statement;
}
}  // namespace orvane::storage

namespace orvane::help_think {

inline constexpr std::uint64_t kTextReadLimit = 131'072;
inline constexpr std::uint64_t kDocumentLimit = 10'485'760;
inline constexpr std::size_t kSummaryChars = 1200;

struct HelpThinkFileSummary {
  std::string id;
  std::string session_id;
  std::string filename;
  std::optional<std::string> file_ext;
  std::string file_sha256;
  std::uint64_t file_size = 0;
  std::string redacted_summary;
  nlohmann::json redaction_stats;
  std::string created_at;
};

void to_json(nlohmann::ordered_json& j, const HelpThinkFileSummary& summary);

struct RedactedText {
  std::string text;
  std::uint32_t redactions = 0;
};

// The first 1200 characters with mobile, bank card and identity card numbers
// masked, and the number of masks.
Result<RedactedText> summarize_redacted_text(std::string_view text);

// The streaming SHA-256 of a file as lower-case hex.
Result<std::string> hash_file(const std::filesystem::path& path);

Result<HelpThinkFileSummary> file_summary_from_row(const storage::sqlite::Statement& row);

runtime::Task<Result<void>> save_file_summary(storage::StorageEngine& storage, const HelpThinkFileSummary& summary);

// `converter` names a program that converts documents to Markdown in place of
// the application's converter (tests).
runtime::Task<Result<HelpThinkFileSummary>> add_file_summary_with_options(storage::StorageEngine& storage,
                                                                          runtime::Runtime& rt,
                                                                          const platform::Shell& app,
                                                                          std::string session_id, std::string path,
                                                                          std::optional<std::string> converter);

}  // namespace orvane::help_think

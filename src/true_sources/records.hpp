// True sources: the citation records of an assistant answer (a run's sources,
// the spans cited in them, the answer's claims and the evidence links), the
// three stored enumerations, the records the page receives, and the small
// helpers of the reference resolver. Nothing in the system writes runs,
// sources, spans, claims or evidence yet; the readers answer what is there.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contracts/error.hpp"
#include "storage/fwd.hpp"

namespace orvane::true_sources {

enum class TrueSourceKind : std::uint8_t { Web, PublicPdf, LocalDocument };
enum class TrueSourceMode : std::uint8_t { None, Sourced, HighAssurance };
enum class TrueSourceVerdict : std::uint8_t { Supported, PartiallySupported, Conflicting, Unsupported, SourceChanged, Unable };

std::string_view as_str(TrueSourceKind kind);
std::string_view as_str(TrueSourceMode mode);
std::string_view as_str(TrueSourceVerdict verdict);

// Exact stored texts; anything else is a validation error.
Result<TrueSourceKind> kind_from_db(std::string_view text);
Result<TrueSourceMode> mode_from_db(std::string_view text);
Result<TrueSourceVerdict> verdict_from_db(std::string_view text);

struct TrueSourceReference {
  std::string reference_id;
  std::string source_id;
  TrueSourceKind kind = TrueSourceKind::Web;
  std::optional<std::string> title;
  std::optional<std::string> publisher;
  std::string authority_level;
  std::optional<std::string> published_at;
  std::optional<std::string> effective_at;
  std::optional<std::string> applicable_region;
  std::optional<std::string> public_url;
  std::string locator_kind;
  std::string locator;
  std::optional<std::string> excerpt;
  std::string checked_at;
};

struct TrueSourceClaim {
  std::string claim_id;
  std::string text;
  std::string claim_kind;
  std::string criticality;
  TrueSourceVerdict verdict = TrueSourceVerdict::Unable;
  std::optional<std::string> reason;
  std::vector<TrueSourceReference> references;
};

struct TrueSourceBundleSummary {
  std::string run_id;
  TrueSourceMode mode = TrueSourceMode::None;
  std::string status;
  std::uint64_t source_count = 0;
  std::uint64_t claim_count = 0;
  std::uint64_t verified_claim_count = 0;
  std::optional<std::string> verified_at;
  std::vector<TrueSourceClaim> claims;
};

struct TrueSourceResolvedReference {
  TrueSourceReference reference;
  TrueSourceVerdict verdict = TrueSourceVerdict::Unable;
  bool source_changed = false;
};

void to_json(nlohmann::ordered_json& j, const TrueSourceReference& reference);
void to_json(nlohmann::ordered_json& j, const TrueSourceClaim& claim);
void to_json(nlohmann::ordered_json& j, const TrueSourceBundleSummary& bundle);
void to_json(nlohmann::ordered_json& j, const TrueSourceResolvedReference& resolved);

// A joined span-and-source row, columns by name.
Result<TrueSourceReference> reference_from_row(const storage::sqlite::Statement& row);

// The value must be one of `allowed`; else a validation error "<field> 非法".
Result<void> validate_choice(std::string_view value, std::span<const std::string_view> allowed, std::string_view field);

std::string sha256_text(std::string_view text);
std::string truncate_chars(std::string_view text, std::size_t n);

// A line locator ("L12", "3-7") against a text of `lines` lines: the
// one-based inclusive range, its end cut at the last line.
std::optional<std::pair<std::size_t, std::size_t>> parse_line_range(std::string_view locator, std::size_t lines);

// The storage error of a lookup that expected a row and found none.
OrvaneError row_not_found();

}  // namespace orvane::true_sources

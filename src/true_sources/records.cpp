/*
 * Converts between stored rows and the true-source records, and from those records to JSON. The
 * three enumerations share one scheme: a name array gives the text for a value, and from_names
 * searches the same array for the way back. reference_from_row builds on this to turn a joined row
 * into a reference, stopping at the first bad column. The remaining helpers check a choice against
 * a list, hash or shorten text, and read a line locator. Apart from the constant arrays, nothing
 * is shared between calls.
 */
#include "true_sources/records.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "chat/text.hpp"
#include "storage/named_row.hpp"
#include "util/json_record.hpp"
#include "util/sha256.hpp"
#include "util/utf8.hpp"

namespace orvane::true_sources {

namespace {

using nlohmann::ordered_json;
using namespace std::string_view_literals;

// In these three arrays the position is the enum value, used by as_str to index and by from_names
// to cast back. Reordering an array or its enum alone would silently change what stored texts
// mean.
constexpr std::array kKinds = {"web"sv, "public_pdf"sv, "local_document"sv};
constexpr std::array kModes = {"none"sv, "sourced"sv, "high_assurance"sv};
constexpr std::array kVerdicts = {"supported"sv, "partially_supported"sv, "conflicting"sv,
                                  "unsupported"sv, "source_changed"sv, "unable"sv};

// The match is exact, with no trimming or case folding. "high_assurance" is found at index 2 of
// kModes and becomes HighAssurance, while "High_Assurance" gives a validation error with the given
// text.
template <typename E, std::size_t N>
Result<E> from_names(std::string_view text, const std::array<std::string_view, N>& names, std::string_view unknown) {
  auto it = std::find(names.begin(), names.end(), text);
  if (it == names.end()) return fail(OrvaneError::validation(std::string(unknown)));
  return static_cast<E>(it - names.begin());
}

std::optional<std::size_t> parse_part(std::string_view part) {
  part = chat::trim(part);
  // from_chars does not accept a leading plus, so one is dropped first: "+5" reads as 5, but "++5"
  // fails the digit check.
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // With only digits left, this catches a number too large for size_t, which gives nullopt and not
  // a wrapped value.
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string_view as_str(TrueSourceKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }
std::string_view as_str(TrueSourceMode mode) { return kModes[static_cast<std::size_t>(mode)]; }
std::string_view as_str(TrueSourceVerdict verdict) { return kVerdicts[static_cast<std::size_t>(verdict)]; }

Result<TrueSourceKind> kind_from_db(std::string_view text) { return from_names<TrueSourceKind>(text, kKinds, "未知真实来源类型"); }
Result<TrueSourceMode> mode_from_db(std::string_view text) { return from_names<TrueSourceMode>(text, kModes, "未知真实来源模式"); }
Result<TrueSourceVerdict> verdict_from_db(std::string_view text) {
  return from_names<TrueSourceVerdict>(text, kVerdicts, "未知核验状态");
}

// Boost.Describe exposes only the members listed, so a field added to one of these structs must be
// added here too before code that walks the descriptors can see it.
BOOST_DESCRIBE_STRUCT(TrueSourceReference, (),
                      (reference_id, source_id, kind, title, publisher, authority_level, published_at, effective_at,
                       applicable_region, public_url, locator_kind, locator, excerpt, checked_at))
BOOST_DESCRIBE_STRUCT(TrueSourceClaim, (), (claim_id, text, claim_kind, criticality, verdict, reason, references))
BOOST_DESCRIBE_STRUCT(TrueSourceBundleSummary, (),
                      (run_id, mode, status, source_count, claim_count, verified_claim_count, verified_at, claims))
BOOST_DESCRIBE_STRUCT(TrueSourceResolvedReference, (), (reference, verdict, source_changed))

void to_json(ordered_json& j, TrueSourceKind kind) { j = as_str(kind); }
// nlohmann writes an enum as its number by default; these overloads make it the stored text, such
// as "sourced" for Sourced.
void to_json(ordered_json& j, TrueSourceMode mode) { j = as_str(mode); }
void to_json(ordered_json& j, TrueSourceVerdict verdict) { j = as_str(verdict); }

void to_json(ordered_json& j, const TrueSourceReference& r) { util::write_record(j, r); }
void to_json(ordered_json& j, const TrueSourceClaim& c) { util::write_record(j, c); }
void to_json(ordered_json& j, const TrueSourceBundleSummary& b) { util::write_record(j, b); }
void to_json(ordered_json& j, const TrueSourceResolvedReference& r) { util::write_record(j, r); }

Result<TrueSourceReference> reference_from_row(const storage::sqlite::Statement& stmt) {
  storage::NamedRow row(stmt);
  auto kind_text = row.text("source_kind");
  // The kind is settled before the other columns because it is an enum, outside the two string
  // helpers below, and it decides at the end what happens to the locator.
  if (!kind_text) return fail(kind_text.error());
  auto kind = kind_from_db(*kind_text);
  if (!kind) return fail(kind.error());
  TrueSourceReference r;
  r.kind = *kind;
  // Holds the first column error. Once it is set, both helpers return at once, so the calls below
  // can run as a plain list with a single check after them.
  std::optional<OrvaneError> failed;
  auto text = [&](std::string_view column, std::string& out) {
    if (failed) return;
    if (auto v = row.text(column)) out = std::move(*v);
    else failed = v.error();
  };
  auto optional = [&](std::string_view column, std::optional<std::string>& out) {
    if (failed) return;
    if (auto v = row.optional_text(column)) out = std::move(*v);
    else failed = v.error();
  };
  std::string locator;
  // Read into a local, not into the record, because whether it may be published depends on the
  // kind. A failure to read it fails the row for local documents as well.
  text("canonical_locator", locator);
  text("reference_id", r.reference_id);
  text("source_id", r.source_id);
  optional("display_title", r.title);
  optional("publisher", r.publisher);
  text("authority_level", r.authority_level);
  optional("published_at", r.published_at);
  optional("effective_at", r.effective_at);
  optional("applicable_region", r.applicable_region);
  text("locator_kind", r.locator_kind);
  text("locator_value", r.locator);
  optional("excerpt_text", r.excerpt);
  text("checked_at", r.checked_at);
  if (failed) return fail(std::move(*failed));
  // Only web pages and public PDFs get a public_url. For a local document the canonical locator is
  // dropped here and public_url stays empty, so the location does not reach the page.
  if (r.kind != TrueSourceKind::LocalDocument) r.public_url = std::move(locator);
  return r;
}

Result<void> validate_choice(std::string_view value, std::span<const std::string_view> allowed, std::string_view field) {
  // Exact comparison; an empty allowed list rejects every value.
  if (std::find(allowed.begin(), allowed.end(), value) != allowed.end()) return {};
  return fail(OrvaneError::validation(std::string(field) + " 非法"));
}

std::string sha256_text(std::string_view text) { return util::sha256_hex(text); }

std::string truncate_chars(std::string_view text, std::size_t n) { return std::string(util::utf8_prefix(text, n)); }

// Traced with "L3-7" and 5 lines: the L is dropped, the parts are "3" and "7", and the end is cut
// to give {3, 5}. "L12" with 100 lines has one part, used as both start and end, giving {12, 12}.
std::optional<std::pair<std::size_t, std::size_t>> parse_line_range(std::string_view locator, std::size_t lines) {
  std::string_view rest = chat::trim(locator);
  while (rest.starts_with('L')) rest.remove_prefix(1);
  std::vector<std::string_view> parts;
  // Adds at least one part even for empty text, so parts[0] below always exists. Empty text or
  // "3-" leaves an empty part, which parse_part refuses.
  for (std::size_t start = 0;;) {
    std::size_t dash = rest.find('-', start);
    parts.push_back(rest.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // More than one dash, as in "1-2-3", is not a range.
  if (parts.size() > 2) return std::nullopt;
  auto start = parse_part(parts[0]);
  auto end = parts.size() == 2 ? parse_part(parts[1]) : start;
  if (!start || !end) return std::nullopt;
  // The start must be an existing line, so a text of zero lines has no valid range, and "7-3" is
  // refused. With lines >= start and end >= start, cutting the end afterwards can never put it
  // before the start.
  if (*start < 1 || *start > lines || *end < *start) return std::nullopt;
  return std::pair{*start, std::min(*end, lines)};
}

// get_bundle_by_run returns this when no run has the requested id.
OrvaneError row_not_found() {
  return OrvaneError::storage(0, "no rows returned by a query that expected to return at least one row");
}

}  // namespace orvane::true_sources

/*
 * Decides whether a stored reference still holds by reading its local document again.
 * resolve_reference looks up the span with its source, hashes the file's bytes and, only when they
 * match the stored body hash, has read_local_reference_excerpt rebuild the cited lines for a
 * second hash check. A body mismatch is written to the claims before it is answered. Expected dead
 * ends, such as another kind of source or an unusable locator, come back as an Unable verdict,
 * while I/O and storage failures come back as errors. File reads go through runtime::on_blocking,
 * away from the awaiting coroutine.
 */
#include "true_sources/resolve.hpp"

#include "document_markdown/document_markdown.hpp"
#include "runtime/blocking.hpp"
#include "storage/engine.hpp"
#include "storage/named_row.hpp"
#include "storage/query.hpp"
#include "true_sources/bundle.hpp"
#include "util/file_read.hpp"
#include "util/sha256.hpp"
#include "util/utf8.hpp"

namespace orvane::true_sources {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The inner join gives no row when either the span or its source is gone, and resolve_reference
// reports both as row_not_found.
constexpr std::string_view kLookupSql =
    "SELECT sp.id AS reference_id, sp.locator_kind, sp.locator_value, sp.excerpt_text, sp.excerpt_sha256, "
    "src.id AS source_id, src.source_kind, src.canonical_locator, src.display_title, src.publisher, "
    "src.authority_level, src.published_at, src.effective_at, src.applicable_region, src.checked_at, src.body_sha256 "
    "FROM true_source_spans sp JOIN true_sources src ON src.id = sp.source_id WHERE sp.id = ?";
// Overwrites the verdict of each claim that lists the span as evidence, whatever the verdict was.
// Running it twice leaves the same values.
constexpr std::string_view kMarkChangedSql =
    "UPDATE true_source_claims SET verdict = 'source_changed', reason_code = 'source_changed' "
    "WHERE id IN (SELECT claim_id FROM true_source_claim_evidence WHERE span_id = ?)";

// One joined row: the reference to hand back, plus the path and hashes that are needed only for
// the check.
struct Lookup {
  TrueSourceReference reference;
  std::string path;
  std::string excerpt_sha256;
  std::optional<std::string> body_sha256;
};

// Maps one row of kLookupSql. A NULL body hash is accepted here and judged later; a failure in the
// other columns fails the row.
Result<Lookup> lookup_from_row(const storage::sqlite::Statement& stmt) {
  auto reference = reference_from_row(stmt);
  if (!reference) return fail(reference.error());
  storage::NamedRow row(stmt);
  auto path = row.text("canonical_locator");
  auto excerpt_sha = row.text("excerpt_sha256");
  auto body_sha = row.optional_text("body_sha256");
  if (!path) return fail(path.error());
  if (!excerpt_sha) return fail(excerpt_sha.error());
  if (!body_sha) return fail(body_sha.error());
  return Lookup{std::move(*reference), std::move(*path), std::move(*excerpt_sha), std::move(*body_sha)};
}

// The file's bytes; none when it is not a regular file or too large to re-read.
Result<std::optional<std::string>> read_local_document(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec) return fail(OrvaneError::io(ec, path.string()));
  if (!fs::is_regular_file(status)) return std::optional<std::string>{};
  auto size = fs::file_size(path, ec);
  if (ec) return fail(OrvaneError::io(ec, path.string()));
  // The size is checked before reading, so an oversized file is never loaded. A file of exactly
  // 52,428,800 bytes is still read.
  if (size > kLocalDocumentLimit) return std::optional<std::string>{};
  auto bytes = util::read_file_bytes(path);
  if (!bytes) return fail(std::move(bytes.error()));
  return std::optional<std::string>(std::move(*bytes));
}

// Invalid UTF-8 is an error here, not an empty result, so it fails the whole resolve instead of
// giving a verdict.
Result<std::string> read_utf8_text(const fs::path& path) {
  auto bytes = util::read_file_bytes(path);
  if (!bytes) return fail(std::move(bytes.error()));
  if (!util::is_valid_utf8(*bytes))
    return fail(OrvaneError::io(std::make_error_code(std::errc::illegal_byte_sequence), "stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

// Gives a document's text by extension: convertible types are turned into Markdown, four plain
// types are read as they are, and others give none. Conversion is tried first, so it wins if it
// also accepts one of the plain types.
runtime::Task<Result<std::optional<std::string>>> document_text(runtime::Runtime& rt, const platform::Shell& app,
                                                                fs::path path) {
  const auto ext = document_markdown::lower_extension(path);
  if (document_markdown::is_markdown_convertible(ext)) {
    auto markdown = co_await document_markdown::convert_file_to_markdown_with_app(std::move(path), app);
    if (!markdown) co_return fail(std::move(markdown.error()));
    co_return std::optional<std::string>(std::move(*markdown));
  }
  if (ext == "md" || ext == "json" || ext == "txt" || ext == "csv") {
    // The lambda holds its own copy of the path, so the blocking work does not depend on this
    // coroutine's variables.
    auto reading = runtime::on_blocking(rt, [path] { return read_utf8_text(path); });
    auto text = co_await std::move(reading);
    if (!text) co_return fail(std::move(text.error()));
    co_return std::optional<std::string>(std::move(*text));
  }
  co_return std::optional<std::string>{};
}

// Splits at '\n' and drops one '\r' before it, so "a\r\nb\n" gives "a" and "b": a final newline
// adds no empty line, and empty text has no lines. The views point into the text, which must
// outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The last field is true exactly when the verdict is SourceChanged.
TrueSourceResolvedReference answer(TrueSourceReference reference, TrueSourceVerdict verdict) {
  return {std::move(reference), verdict, verdict == TrueSourceVerdict::SourceChanged};
}

// Drops the stored excerpt, so text that no longer matches its source is not handed out with the
// verdict.
TrueSourceResolvedReference changed(TrueSourceReference reference) {
  reference.excerpt.reset();
  return answer(std::move(reference), TrueSourceVerdict::SourceChanged);
}

}  // namespace

runtime::Task<Result<std::optional<std::string>>> read_local_reference_excerpt(runtime::Runtime& rt,
                                                                               const platform::Shell& app, fs::path path,
                                                                               std::string locator_kind,
                                                                               std::string locator_value) {
  auto text = co_await document_text(rt, app, std::move(path));
  if (!text) co_return fail(std::move(text.error()));
  if (!*text || locator_kind != "line") co_return std::optional<std::string>{};
  const auto lines = split_lines(**text);
  // The line count bounds the range. A locator that does not parse against it gives no excerpt
  // rather than an error.
  auto range = parse_line_range(locator_value, lines.size());
  if (!range) co_return std::optional<std::string>{};
  std::string joined;
  // The range is 1-based and includes both ends: 2 to 3 joins lines[1] and lines[2] with one '\n'
  // between and none at the end.
  for (std::size_t i = range->first; i <= range->second; ++i) {
    if (i > range->first) joined.push_back('\n');
    joined.append(lines[i - 1]);
  }
  // resolve_reference hashes this exact text, so a change to the joining or to the character limit
  // would make stored excerpt hashes stop matching.
  co_return std::optional<std::string>(truncate_chars(joined, kExcerptChars));
}

// The checks run from cheap to costly: source kind, file type and size, body hash, then excerpt.
// Each early answer still carries the reference.
runtime::Task<Result<TrueSourceResolvedReference>> resolve_reference(storage::StorageEngine& storage, runtime::Runtime& rt,
                                                                     const platform::Shell& app, std::string reference_id) {
  // The id is copied, not moved, because the update further down needs it again.
  std::vector<json> params{reference_id};
  auto rows = co_await storage::query_rows(storage.pool(), kLookupSql, std::move(params), lookup_from_row);
  if (!rows) co_return fail(std::move(rows.error()));
  if (rows->empty()) co_return fail(row_not_found());
  // Each row is itself a result, since lookup_from_row can fail after the query has succeeded.
  if (!rows->front()) co_return fail(std::move(rows->front().error()));
  Lookup found = std::move(*rows->front());
  if (found.reference.kind != TrueSourceKind::LocalDocument)
    co_return answer(std::move(found.reference), TrueSourceVerdict::Unable);

  fs::path path(found.path);
  auto reading = runtime::on_blocking(rt, [path] { return read_local_document(path); });
  auto bytes = co_await std::move(reading);
  if (!bytes) co_return fail(std::move(bytes.error()));
  if (!*bytes) co_return answer(std::move(found.reference), TrueSourceVerdict::Unable);

  // A source without a stored body hash counts as changed, because there is nothing to prove the
  // file is the same.
  if (!found.body_sha256 || *found.body_sha256 != util::sha256_hex(**bytes)) {
    std::vector<json> mark_params{reference_id};
    std::string sql(kMarkChangedSql);
    // The claims are updated before the answer is given. If the update fails, the caller gets the
    // error and not a verdict the claims do not reflect.
    auto marked = co_await exec_transaction(storage, std::move(sql), std::move(mark_params));
    if (!marked) co_return fail(std::move(marked.error()));
    co_return changed(std::move(found.reference));
  }

  auto excerpt = co_await read_local_reference_excerpt(rt, app, path, found.reference.locator_kind, found.reference.locator);
  if (!excerpt) co_return fail(std::move(excerpt.error()));
  if (!*excerpt) co_return answer(std::move(found.reference), TrueSourceVerdict::Unable);
  // Equal file bytes do not settle this check: the excerpt also depends on the conversion, the
  // locator and the line joining.
  if (sha256_text(**excerpt) != found.excerpt_sha256) co_return changed(std::move(found.reference));
  // The caller gets the excerpt just rebuilt from the file, whose hash has been matched.
  found.reference.excerpt = std::move(**excerpt);
  co_return answer(std::move(found.reference), TrueSourceVerdict::Supported);
}

}  // namespace orvane::true_sources

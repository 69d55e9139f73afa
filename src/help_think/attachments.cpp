/*
 * Turns an attached file into a short masked text and stores one row per session and content. A
 * file is first inspected on a blocking thread, which yields its name, size, hash and, for small
 * files, its bytes. The hash then decides whether the session already has a row; if it has, that
 * row is the answer and nothing is converted. Otherwise the text or the converted document is cut
 * and masked, or a fixed note takes its place. The new record is inserted and the row read back,
 * because another addition may have got there first.
 */
#include "help_think/attachments.hpp"

#include <array>

#include "document_markdown/document_markdown.hpp"
#include "help_think/heuristics.hpp"
#include "help_think/store.hpp"
#include "runtime/blocking.hpp"
#include "storage/engine.hpp"
#include "storage/named_row.hpp"
#include "storage/query.hpp"
#include "util/file_read.hpp"
#include "util/regex.hpp"
#include "util/sha256.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace orvane::help_think {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The oldest row is the one answered, so repeated additions of the same content agree on one id.
constexpr std::string_view kByContentSql =
    "SELECT id, session_id, filename, file_ext, file_sha256, file_size, redacted_summary, redaction_stats, created_at "
    "FROM help_think_file_summaries WHERE session_id = ? AND file_sha256 = ? ORDER BY created_at ASC LIMIT 1";
// Two additions of the same content at once: the later insert does nothing
// and its caller answers the stored row.
constexpr std::string_view kInsertSql =
    "INSERT INTO help_think_file_summaries (id, session_id, filename, file_ext, file_sha256, file_size, "
    "redacted_summary, redaction_stats, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, datetime('now')) "
    "ON CONFLICT(session_id, file_sha256) DO NOTHING";

// Bounded by "no ASCII letter, decimal digit or _ beside the number" rather
// than a word boundary: Chinese characters are word characters, so a number
// written straight after Chinese text would otherwise stay in the clear.
constexpr std::string_view kBefore = "(?<![\\p{Nd}A-Za-z_])";
// The bounds make a rule match whole numbers only: in a run of 12 digits the first 11 are not
// taken for a mobile number, because a digit follows them.
constexpr std::string_view kAfter = "(?![\\p{Nd}A-Za-z_])";

struct Rule {
  std::string_view body;
  std::string_view replacement;
};
// Order matters, since each rule works on the text the one before it left. A number of 18 plain
// digits is replaced by the second rule, so the third meets those that end in X or x. No
// replacement is longer than the number it stands for, so masking cannot push a summary past its
// character limit.
constexpr std::array kRules = {Rule{"1[3-9]\\d{9}", "1**********"}, Rule{"\\d{16,19}", "[BANK_CARD]"},
                               Rule{"\\d{17}[\\dXx]", "[ID_CARD]"}};

// Compiled once for the process.
const std::vector<Result<util::Regex>>& compiled_rules() {
  // A pattern that does not compile stays in the list as an error, so index r here still belongs
  // to kRules[r] and the caller can report it.
  static const std::vector<Result<util::Regex>> rules = [] {
    std::vector<Result<util::Regex>> out;
    for (const auto& rule : kRules) out.push_back(util::Regex::compile(std::string(kBefore) + std::string(rule.body) + std::string(kAfter)));
    return out;
  }();
  return rules;
}

// What one inspection learns. `content` is set only for a non-empty file of at most kTextReadLimit
// bytes; without it the file cannot be summarised as plain text.
struct FileFacts {
  std::string filename;
  std::optional<std::string> ext;
  std::uint64_t size = 0;
  std::optional<std::string> content;
  std::string sha256;
};

// Does blocking file access, so it is run through on_blocking. The status follows symbolic links:
// a link to a regular file is accepted, a directory is refused.
Result<FileFacts> inspect(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec) return fail(OrvaneError::io(ec, path.string()));
  if (!fs::is_regular_file(status)) return fail(OrvaneError::invalid_input("请选择一个普通文件"));
  FileFacts facts;
  auto size = fs::file_size(path, ec);
  if (ec) return fail(OrvaneError::io(ec, path.string()));
  facts.size = size;
  std::string name = path.filename().string();
  // The name goes into JSON and the database as text, so one that is not valid UTF-8 is replaced
  // rather than passed on.
  facts.filename = name.empty() || !util::is_valid_utf8(name) ? "untitled" : name;
  facts.ext = document_markdown::lower_extension(path);
  // Small files are read once and hashed from the same bytes, so the hash and the summary describe
  // the same content even if the file changes afterwards.
  if (facts.size <= kTextReadLimit) {
    auto bytes = util::read_file_bytes(path);
    if (!bytes) return fail(std::move(bytes.error()));
    if (!bytes->empty()) {
      facts.sha256 = hash_bytes(*bytes);
      facts.content = std::move(*bytes);
      return facts;
    }
  }
  // Reached by files above the limit and by empty ones; both get a hash but no content.
  auto hashed = hash_file(path);
  if (!hashed) return fail(std::move(hashed.error()));
  facts.sha256 = std::move(*hashed);
  return facts;
}

// An empty optional means that the session has no row for this content. A failed query and a row
// that cannot be read are both errors, so neither is mistaken for a new file.
runtime::Task<Result<std::optional<HelpThinkFileSummary>>> stored_summary(storage::StorageEngine& storage,
                                                                         std::string session_id, std::string sha) {
  std::vector<json> params{std::move(session_id), std::move(sha)};
  auto rows = co_await storage::query_rows(storage.pool(), kByContentSql, std::move(params), file_summary_from_row);
  if (!rows) co_return fail(std::move(rows.error()));
  if (rows->empty()) co_return std::optional<HelpThinkFileSummary>{};
  if (!rows->front()) co_return fail(std::move(rows->front().error()));
  co_return std::optional<HelpThinkFileSummary>(std::move(*rows->front()));
}

// A given converter command takes precedence; `app` is used only without one.
runtime::Task<Result<std::string>> convert_document(fs::path file, const platform::Shell& app,
                                                    std::optional<std::string> converter) {
  if (converter) co_return co_await document_markdown::convert_file_to_markdown_with_command(std::move(file), std::move(*converter));
  co_return co_await document_markdown::convert_file_to_markdown_with_app(std::move(file), app);
}

// Stored as the summary of a file whose content is not used, so the row still has a text to show.
std::string note_for(std::string_view filename) {
  return "已添加文件 " + std::string(filename) +
         "。当前只读取文本类文件和 10MB 内的 PDF/Word/Excel/PPT/HTML；此文件暂只用于记录名称、类型和大小。";
}

}  // namespace

// The ordered JSON type keeps the keys in the order written here. A missing extension is written
// as null, so the key is present in either case.
void to_json(nlohmann::ordered_json& j, const HelpThinkFileSummary& s) {
  j = nlohmann::ordered_json{{"id", s.id},
                             {"sessionId", s.session_id},
                             {"filename", s.filename},
                             {"fileExt", s.file_ext ? nlohmann::ordered_json(*s.file_ext) : nlohmann::ordered_json(nullptr)},
                             {"fileSha256", s.file_sha256},
                             {"fileSize", s.file_size},
                             {"redactedSummary", s.redacted_summary},
                             {"redactionStats", nlohmann::ordered_json(s.redaction_stats)},
                             {"createdAt", s.created_at}};
}

// Cuts first and masks second, so the rules scan at most kSummaryChars characters. One unusable
// rule fails the whole call instead of returning text that was only partly masked.
Result<RedactedText> summarize_redacted_text(std::string_view text) {
  RedactedText out{std::string(util::utf8_prefix(text, kSummaryChars)), 0};
  const auto& rules = compiled_rules();
  for (std::size_t r = 0; r < rules.size(); ++r) {
    if (!rules[r]) return fail(OrvaneError::other("Help Think 脱敏规则无效: " + rules[r].error().detail()));
    std::string replaced;
    std::size_t at = 0;
    // Copies the text between matches and puts the replacement in place of each match. The search
    // gets the whole text and an offset, not the remaining piece, so the character before `at` is
    // still there for the look-behind. Every rule needs at least 11 characters, so a match is
    // never empty and `at` always advances.
    for (;;) {
      auto match = rules[r]->find(out.text, at);
      if (!match) return fail(OrvaneError::other("Help Think 脱敏规则无效: " + match.error().detail()));
      if (!*match) break;
      replaced.append(out.text, at, (*match)->begin() - at);
      replaced += kRules[r].replacement;
      at = (*match)->end();
      ++out.redactions;
    }
    replaced.append(out.text, at);
    out.text = std::move(replaced);
  }
  return out;
}

Result<std::string> hash_file(const fs::path& path) { return util::sha256_file_hex(path); }

// Finds columns by name, so the SELECT must return all nine under these names. The first
// unreadable column, in the order of the checks below, gives the error.
Result<HelpThinkFileSummary> file_summary_from_row(const storage::sqlite::Statement& stmt) {
  storage::NamedRow row(stmt);
  HelpThinkFileSummary s;
  auto id = row.text("id");
  auto session = row.text("session_id");
  auto filename = row.text("filename");
  auto ext = row.optional_text("file_ext");
  auto sha = row.text("file_sha256");
  auto size = row.integer("file_size");
  auto summary = row.text("redacted_summary");
  auto stats = row.text("redaction_stats");
  auto created = row.text("created_at");
  if (!id) return fail(id.error());
  if (!session) return fail(session.error());
  if (!filename) return fail(filename.error());
  if (!ext) return fail(ext.error());
  if (!sha) return fail(sha.error());
  if (!size) return fail(size.error());
  if (!summary) return fail(summary.error());
  if (!stats) return fail(stats.error());
  if (!created) return fail(created.error());
  // Statistics that are not valid JSON become null instead of making the whole row unreadable. A
  // negative size is likewise raised to 0 before the unsigned cast.
  json parsed = json::parse(*stats, nullptr, false);
  return HelpThinkFileSummary{std::move(*id),
                              std::move(*session),
                              std::move(*filename),
                              std::move(*ext),
                              std::move(*sha),
                              static_cast<std::uint64_t>(std::max<std::int64_t>(*size, 0)),
                              std::move(*summary),
                              parsed.is_discarded() ? json(nullptr) : std::move(parsed),
                              std::move(*created)};
}

// The parameters follow the column order of kInsertSql. `created_at` is not among them: the
// statement sets it from the database clock. Success does not prove that a row was added, because
// a conflict is silently ignored.
runtime::Task<Result<void>> save_file_summary(storage::StorageEngine& storage, const HelpThinkFileSummary& s) {
  std::vector<json> params{s.id,          s.session_id,       s.filename,
                           s.file_ext ? json(*s.file_ext) : json(nullptr),
                           s.file_sha256, s.file_size,        s.redacted_summary,
                           s.redaction_stats.dump()};
  co_return co_await exec_write(storage, kInsertSql, std::move(params));
}

// An error at any step before the save leaves no row, so the same file can simply be added again.
runtime::Task<Result<HelpThinkFileSummary>> add_file_summary_with_options(storage::StorageEngine& storage,
                                                                          runtime::Runtime& rt,
                                                                          const platform::Shell& app,
                                                                          std::string session_id, std::string path,
                                                                          std::optional<std::string> converter) {
  fs::path file(path);
  // The lambda holds its own copy of the path for the blocking thread, while `file` stays here for
  // the conversion.
  auto inspection = runtime::on_blocking(rt, [file] { return inspect(file); });
  auto facts = co_await std::move(inspection);
  if (!facts) co_return fail(std::move(facts.error()));

  // Checked before the costly conversion. The match is by content, so a file added again under
  // another name is answered with the row, and the filename, of the first addition.
  auto earlier = co_await stored_summary(storage, session_id, facts->sha256);
  if (!earlier) co_return fail(std::move(earlier.error()));
  if (*earlier) co_return std::move(**earlier);

  RedactedText summary{note_for(facts->filename), 0};
  // A text-like file of 200,000 bytes is above kTextReadLimit and has no content, so it fails this
  // test and goes on to the next one. The bytes may be in any encoding and are made valid UTF-8
  // before the cut.
  if (is_text_like(facts->ext) && facts->content) {
    auto redacted = summarize_redacted_text(util::to_valid_utf8(*facts->content));
    if (!redacted) co_return fail(std::move(redacted.error()));
    summary = std::move(*redacted);
  } else if (document_markdown::is_markdown_convertible(facts->ext) && facts->size <= kDocumentLimit) {
    auto markdown = co_await convert_document(file, app, std::move(converter));
    if (!markdown) co_return fail(std::move(markdown.error()));
    auto redacted = summarize_redacted_text(*markdown);
    if (!redacted) co_return fail(std::move(redacted.error()));
    summary = std::move(*redacted);
  }

  // Keeps the number of masks beside the text; it is 0 for the fixed note.
  HelpThinkFileSummary record{util::new_uuid_v4(),
                              session_id,
                              facts->filename,
                              facts->ext,
                              facts->sha256,
                              facts->size,
                              std::move(summary.text),
                              json{{"fieldsRedacted", summary.redactions}},
                              util::now_rfc3339_offset()};
  auto saved = co_await save_file_summary(storage, record);
  if (!saved) co_return fail(std::move(saved.error()));
  // The insert may have lost to a parallel addition, and only the stored row shows which id won.
  auto stored = co_await stored_summary(storage, session_id, facts->sha256);
  if (!stored) co_return fail(std::move(stored.error()));
  // A different id means that the other addition's row was kept, so that one is returned; its id
  // is the one that exists in the table.
  if (*stored && (*stored)->id != record.id) co_return std::move(**stored);
  co_return record;
}

}  // namespace orvane::help_think

/*
 * Stores assessments in SQLite and finds them again by session and source hash. Writes go through
 * the storage engine's write actor, while reads run on its pool and return the stored JSON text,
 * which get_latest alone parses. A session holds one row per source hash, so saving the same
 * source again updates that row. The prefix on the hash decides which rows count as current.
 */
#include "help_think/store.hpp"

#include "storage/engine.hpp"
#include "storage/query.hpp"
#include "util/sha256.hpp"

namespace orvane::help_think {

namespace {

namespace wa = storage::write_actor;
using nlohmann::json;

// The nine placeholders follow the order of params in save_assessment. On a conflict the row keeps
// its first id and created_at, while the text, scores, readiness and model are replaced. SQLite
// accepts this conflict target only if a unique index covers session_id and source_hash.
constexpr std::string_view kSaveSql =
    "INSERT INTO help_think_assessments (id, session_id, source_hash, assessment_json, clarity_score, "
    "workflow_score, total_score, workflow_ready, model, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, datetime('now'), datetime('now')) "
    "ON CONFLICT(session_id, source_hash) DO UPDATE SET assessment_json = excluded.assessment_json, "
    "clarity_score = excluded.clarity_score, workflow_score = excluded.workflow_score, "
    "total_score = excluded.total_score, workflow_ready = excluded.workflow_ready, model = excluded.model, "
    "updated_at = datetime('now')";
constexpr std::string_view kBySourceSql =
    "SELECT assessment_json FROM help_think_assessments WHERE session_id = ? AND source_hash = ? "
    "ORDER BY updated_at DESC LIMIT 1";
// LIKE takes a pattern, here the version prefix followed by a percent sign.
constexpr std::string_view kLatestSql =
    "SELECT assessment_json FROM help_think_assessments WHERE session_id = ? AND source_hash LIKE ? "
    "ORDER BY updated_at DESC LIMIT 1";

// Has three outcomes: an error when the query fails, nullopt when no row matches, and otherwise
// the first column of the first row.
runtime::Task<Result<std::optional<std::string>>> first_text(storage::StorageEngine& storage, std::string_view sql,
                                                             std::vector<json> params) {
  auto rows = co_await storage::query_rows(storage.pool(), sql, std::move(params),
                                           [](storage::sqlite::Statement& s) { return s.column_text(0); });
  if (!rows) co_return fail(std::move(rows.error()));
  if (rows->empty()) co_return std::optional<std::string>{};
  co_return std::optional<std::string>(std::move(rows->front()));
}

}  // namespace

// Gives the bare 64-digit digest; kSourceHashPrefix is not added here, and latest_stored finds
// only hashes that begin with it.
std::string hash_bytes(std::string_view bytes) { return util::sha256_hex(bytes); }

runtime::Task<Result<void>> exec_write(storage::StorageEngine& storage, std::string_view sql, std::vector<json> params) {
  // The view is copied into a string that can be moved into the write operation. The lambda
  // captures by reference, which works because text and params live in this coroutine until the
  // awaited request ends.
  std::string text(sql);
  co_return co_await wa::request<void>(storage.writer(), [&](wa::Done reply) -> wa::WriteOp {
    return wa::ExecRawWithParams{std::move(text), std::move(params), std::move(reply)};
  });
}

runtime::Task<Result<void>> save_assessment(storage::StorageEngine& storage, std::string session_id,
                                            const HelpThinkAssessment& assessment) {
  // Serialising comes first, so a text that cannot be written fails before the database is
  // touched.
  auto text = write_assessment(assessment);
  if (!text) co_return fail(OrvaneError::other("Help Think 评审序列化失败: " + text.error().detail()));
  std::vector<json> params{assessment.id,
                           std::move(session_id),
                           assessment.source_hash,
                           std::move(*text),
                           assessment.scores.clarity,
                           assessment.scores.workflow,
                           assessment.scores.total,
                           assessment.workflow_candidate.ready,
                           assessment.model};
  co_return co_await exec_write(storage, kSaveSql, std::move(params));
}

runtime::Task<Result<std::optional<std::string>>> stored_for_source(storage::StorageEngine& storage,
                                                                    std::string session_id, std::string source_hash) {
  std::vector<json> params{std::move(session_id), std::move(source_hash)};
  co_return co_await first_text(storage, kBySourceSql, std::move(params));
}

runtime::Task<Result<std::optional<std::string>>> latest_stored(storage::StorageEngine& storage, std::string session_id) {
  // Changing kSourceHashPrefix hides rows saved under the old prefix without deleting them.
  std::vector<json> params{std::move(session_id), std::string(kSourceHashPrefix) + "%"};
  co_return co_await first_text(storage, kLatestSql, std::move(params));
}

runtime::Task<Result<std::optional<HelpThinkAssessment>>> get_latest(storage::StorageEngine& storage,
                                                                     std::string session_id) {
  auto stored = co_await latest_stored(storage, std::move(session_id));
  if (!stored) co_return fail(std::move(stored.error()));
  // No row is a normal empty result, whereas a row whose text cannot be read is an error below.
  if (!*stored) co_return std::optional<HelpThinkAssessment>{};
  auto parsed = read_stored_assessment(**stored);
  if (!parsed) co_return fail(OrvaneError::other("Help Think 评审解析失败: " + parsed.error().detail()));
  co_return std::optional<HelpThinkAssessment>(std::move(*parsed));
}

}  // namespace orvane::help_think

/*
 * Assembles the claims, references and counts stored for a message, and writes feedback rows.
 * get_bundle_for_message finds the run id and hands over to get_bundle_by_run, which reads the
 * run, its claims, the references of each claim and the source count, in that order. Row mappers
 * return a Result per row, and all_rows folds these into one list or the first error. Feedback
 * takes the other path: record_feedback checks the reason and passes an insert to
 * exec_transaction, which sends it to the writer.
 */
#include "true_sources/bundle.hpp"

#include <array>

#include "storage/engine.hpp"
#include "storage/named_row.hpp"
#include "storage/query.hpp"
#include "util/uuid.hpp"

namespace orvane::true_sources {

namespace {

using nlohmann::json;
using namespace std::string_view_literals;
namespace wa = storage::write_actor;

constexpr std::string_view kRunForMessageSql = "SELECT id FROM true_source_runs WHERE message_id = ?";
constexpr std::string_view kRunSql = "SELECT id, mode, status, verified_at FROM true_source_runs WHERE id = ?";
// The id breaks ties between claims that start at the same place in the answer, so the order is
// stable from read to read.
constexpr std::string_view kClaimsSql =
    "SELECT id, claim_text, claim_kind, criticality, verdict, reason_code FROM true_source_claims "
    "WHERE run_id = ? ORDER BY answer_start ASC, id ASC";
// Inner joins: an evidence link whose span or source row is missing yields no reference. Both
// tables have an id, so the aliases reference_id and source_id are what reference_from_row looks
// up; renaming one breaks that lookup.
constexpr std::string_view kReferencesSql =
    "SELECT sp.id AS reference_id, sp.locator_kind, sp.locator_value, sp.excerpt_text, src.id AS source_id, "
    "src.source_kind, src.canonical_locator, src.display_title, src.publisher, src.authority_level, "
    "src.published_at, src.effective_at, src.applicable_region, src.checked_at "
    "FROM true_source_claim_evidence ev JOIN true_source_spans sp ON sp.id = ev.span_id "
    "JOIN true_sources src ON src.id = sp.source_id WHERE ev.claim_id = ? ORDER BY ev.relation ASC, sp.id ASC";
// Counts the run's sources whether or not a claim cites them, so the total can exceed the number
// of distinct sources among the references.
constexpr std::string_view kSourceCountSql = "SELECT COUNT(*) FROM true_sources WHERE run_id = ?";
constexpr std::string_view kFeedbackSql = "INSERT INTO true_source_feedback (id, claim_id, reason) VALUES (?, ?, ?)";
constexpr std::array kReasons = {"citation_error"sv, "source_outdated"sv, "source_not_supporting"sv,
                                 "source_changed"sv, "other"sv};

// The mode stays as stored text here; get_bundle_by_run converts it, and an unknown text fails the
// bundle there.
struct RunRow {
  std::string id;
  std::string mode;
  std::string status;
  std::optional<std::string> verified_at;
};

// The columns are read first and checked afterwards, so with several bad columns the first one in
// this order of checks is reported.
Result<RunRow> run_from_row(const storage::sqlite::Statement& stmt) {
  storage::NamedRow row(stmt);
  auto id = row.text("id");
  auto mode = row.text("mode");
  auto status = row.text("status");
  auto verified = row.optional_text("verified_at");
  if (!id) return fail(id.error());
  if (!mode) return fail(mode.error());
  if (!status) return fail(status.error());
  if (!verified) return fail(verified.error());
  return RunRow{std::move(*id), std::move(*mode), std::move(*status), std::move(*verified)};
}

// Unlike the run's mode, the verdict is converted in the mapper, so one unknown verdict text fails
// its row and, through all_rows, the whole bundle. The references start empty and are filled in by
// get_bundle_by_run.
Result<TrueSourceClaim> claim_from_row(const storage::sqlite::Statement& stmt) {
  storage::NamedRow row(stmt);
  auto id = row.text("id");
  auto text = row.text("claim_text");
  auto kind = row.text("claim_kind");
  auto criticality = row.text("criticality");
  auto verdict_text = row.text("verdict");
  auto reason = row.optional_text("reason_code");
  if (!id) return fail(id.error());
  if (!text) return fail(text.error());
  if (!kind) return fail(kind.error());
  if (!criticality) return fail(criticality.error());
  if (!verdict_text) return fail(verdict_text.error());
  if (!reason) return fail(reason.error());
  auto verdict = verdict_from_db(*verdict_text);
  if (!verdict) return fail(verdict.error());
  return TrueSourceClaim{std::move(*id), std::move(*text), std::move(*kind), std::move(*criticality), *verdict,
                         std::move(*reason), {}};
}

// Every row read, or the first failure.
template <typename T>
Result<std::vector<T>> all_rows(Result<std::vector<Result<T>>>& rows) {
  // Two levels can fail: the query as a whole, checked here, and the mapping of a single row,
  // checked in the loop. The values are moved out, so the caller must not use the rows afterwards.
  if (!rows) return fail(std::move(rows.error()));
  std::vector<T> out;
  for (auto& row : *rows) {
    if (!row) return fail(std::move(row.error()));
    out.push_back(std::move(*row));
  }
  return out;
}

}  // namespace

runtime::Task<Result<std::optional<TrueSourceBundleSummary>>> get_bundle_for_message(storage::StorageEngine& storage,
                                                                                    std::string message_id) {
  std::vector<json> params{std::move(message_id)};
  auto runs = co_await storage::query_rows(storage.pool(), kRunForMessageSql, std::move(params),
                                           [](storage::sqlite::Statement& s) { return s.column_text(0); });
  if (!runs) co_return fail(std::move(runs.error()));
  // A message without a run is a normal case and gives an empty optional, not an error. When there
  // are rows, only the first is used.
  if (runs->empty()) co_return std::optional<TrueSourceBundleSummary>{};
  auto bundle = co_await get_bundle_by_run(storage, std::move(runs->front()));
  if (!bundle) co_return fail(std::move(bundle.error()));
  co_return std::optional<TrueSourceBundleSummary>(std::move(*bundle));
}

runtime::Task<Result<TrueSourceBundleSummary>> get_bundle_by_run(storage::StorageEngine& storage, std::string run_id) {
  // The id is copied into each parameter list because the claims and count queries below need it
  // again.
  std::vector<json> run_params{run_id};
  auto run_rows = co_await storage::query_rows(storage.pool(), kRunSql, std::move(run_params), run_from_row);
  auto runs = all_rows(run_rows);
  if (!runs) co_return fail(std::move(runs.error()));
  // Here the caller named a run, so finding none is an error, unlike a message without one.
  if (runs->empty()) co_return fail(row_not_found());
  RunRow run = std::move(runs->front());
  auto mode = mode_from_db(run.mode);
  if (!mode) co_return fail(std::move(mode.error()));

  std::vector<json> claim_params{run_id};
  auto claim_rows = co_await storage::query_rows(storage.pool(), kClaimsSql, std::move(claim_params), claim_from_row);
  auto claims = all_rows(claim_rows);
  if (!claims) co_return fail(std::move(claims.error()));
  // One query per claim: a run with 10 claims takes 13 statements in all, counting those for the
  // run, the claims and the source count. The claim id is copied because it stays in the record.
  for (auto& claim : *claims) {
    std::vector<json> reference_params{claim.claim_id};
    auto reference_rows =
        co_await storage::query_rows(storage.pool(), kReferencesSql, std::move(reference_params), reference_from_row);
    auto references = all_rows(reference_rows);
    if (!references) co_return fail(std::move(references.error()));
    claim.references = std::move(*references);
  }
  std::vector<json> count_params{run_id};
  auto sources = co_await storage::query_count(storage.pool(), kSourceCountSql, std::move(count_params));
  if (!sources) co_return fail(std::move(sources.error()));

  TrueSourceBundleSummary bundle;
  bundle.run_id = std::move(run.id);
  bundle.mode = *mode;
  bundle.status = std::move(run.status);
  // Clamped before the cast, since a negative number would wrap to a huge unsigned one; -1 becomes
  // 0.
  bundle.source_count = static_cast<std::uint64_t>(std::max<std::int64_t>(*sources, 0));
  bundle.claim_count = claims->size();
  // Only a full Supported counts. With verdicts supported, partially_supported and supported, the
  // claim count is 3 and this is 2. Both counts must be taken before the claims are moved into the
  // bundle below.
  bundle.verified_claim_count = static_cast<std::uint64_t>(std::count_if(
      claims->begin(), claims->end(), [](const TrueSourceClaim& c) { return c.verdict == TrueSourceVerdict::Supported; }));
  bundle.verified_at = std::move(run.verified_at);
  bundle.claims = std::move(*claims);
  co_return bundle;
}

// The text and parameters are taken by value so that the coroutine owns them across its
// suspension. The storage engine is only referenced and must outlive the task.
runtime::Task<Result<void>> exec_transaction(storage::StorageEngine& storage, std::string sql, std::vector<json> params) {
  std::vector<wa::Statement> statements;
  statements.emplace_back(std::move(sql), std::move(params));
  // The callback captures the statements by reference; they live in this coroutine's frame, which
  // stays suspended until the reply arrives. Its Result is passed on as it is.
  co_return co_await wa::request<void>(storage.writer(), [&](wa::Done reply) -> wa::WriteOp {
    return wa::ExecTransaction{std::move(statements), std::move(reply)};
  });
}

runtime::Task<Result<void>> record_feedback(storage::StorageEngine& storage, std::string claim_id, std::string reason) {
  // Checked before the reason is moved into the parameters, so a rejected text never reaches the
  // writer.
  if (auto valid = validate_choice(reason, kReasons, "reason"); !valid) co_return fail(std::move(valid.error()));
  // The order must match the insert's columns: id, claim_id, reason. Each call makes a new id, so
  // repeated feedback on a claim is another insert, not an update.
  std::vector<json> params{util::new_uuid_v4(), std::move(claim_id), std::move(reason)};
  std::string sql(kFeedbackSql);
  co_return co_await exec_transaction(storage, std::move(sql), std::move(params));
}

}  // namespace orvane::true_sources

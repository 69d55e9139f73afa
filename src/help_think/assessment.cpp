/*
 * Assesses a request and, within a session, reuses the stored result when the same source context
 * was assessed before. The chat history and file summaries are loaded first, because they are part
 * of the context whose hash is the cache key. On a miss, a snapshot of the context leads either to
 * a fact lookup answer or to a local assessment that an LLM may refine and earlier fields may
 * extend. The result is saved last under the session; without a session nothing is loaded, looked
 * up or saved.
 */
#include "help_think/assessment.hpp"

#include "chat/message/history.hpp"
#include "help_think/opinion.hpp"
#include "help_think/store.hpp"
#include "logging/logger.hpp"
#include "requirement_extractor/snapshot.hpp"
#include "storage/engine.hpp"
#include "storage/named_row.hpp"
#include "storage/query.hpp"
#include "util/compact_json.hpp"

namespace orvane::help_think {

namespace {

using nlohmann::json;

constexpr std::string_view kLogTarget = "orvane::help_think";
// The session must match as well as the id, so a file id that belongs to another session yields no
// row.
constexpr std::string_view kSummarySql =
    "SELECT id, filename, file_ext, redacted_summary, redaction_stats FROM help_think_file_summaries "
    "WHERE id = ? AND session_id = ?";

// All five columns are read before any failure is looked at; the loop then reports the first
// failed one in the order listed. A missing extension is kept as JSON null.
Result<json> summary_object(const storage::sqlite::Statement& stmt) {
  storage::NamedRow row(stmt);
  auto id = row.text("id");
  auto filename = row.text("filename");
  auto ext = row.optional_text("file_ext");
  auto summary = row.text("redacted_summary");
  auto stats = row.text("redaction_stats");
  for (const auto* failed : {id ? nullptr : &id.error(), filename ? nullptr : &filename.error(),
                             ext ? nullptr : &ext.error(), summary ? nullptr : &summary.error(),
                             stats ? nullptr : &stats.error()})
    if (failed) return fail(*failed);
  // With exceptions turned off, malformed text gives a discarded value, which is replaced by null,
  // so unreadable statistics do not cost the caller the summary itself.
  json parsed = json::parse(*stats, nullptr, false);
  if (parsed.is_discarded()) parsed = nullptr;
  return json{{"id", *id},
              {"filename", *filename},
              {"fileExt", *ext ? json(**ext) : json(nullptr)},
              {"redactedSummary", *summary},
              {"redactionStats", std::move(parsed)}};
}

// Only role and content are copied, so nothing else about a message can influence the source hash.
runtime::Task<Result<json>> load_history_json(storage::StorageEngine& storage, std::string session_id,
                                              std::optional<std::string> owner) {
  auto messages = co_await chat::message::load_history(storage.pool(), std::move(session_id), std::move(owner), kHistoryLimit);
  if (!messages) co_return fail(std::move(messages.error()));
  json history = json::array();
  for (const auto& m : *messages)
    history.push_back({{"role", std::string(chat::message::as_str(m.role))}, {"content", m.content}});
  co_return history;
}

// The previous fields of the session carried into the current ones.
runtime::Task<Result<void>> carry_forward(storage::StorageEngine& storage, const std::string& session_id,
                                          std::string_view source_text, HelpThinkAssessment& assessment) {
  auto stored = co_await latest_stored(storage, session_id);
  if (!stored) co_return fail(std::move(stored.error()));
  // The first assessment of a session has nothing to carry over, which counts as success and
  // leaves the fields as they are.
  if (!*stored) co_return Result<void>{};
  auto previous = read_stored_assessment(**stored);
  if (!previous) co_return fail(OrvaneError::other("Help Think 评审解析失败: " + previous.error().detail()));
  assessment.fields = carry_forward_help_think_fields(assessment.fields, previous->fields, source_text);
  co_return Result<void>{};
}

}  // namespace

// json keeps object keys sorted, unlike ordered_json, so equal contexts give the same text however
// they were built. The source hash depends on this.
std::string canonical_json_string(const json& value) { return util::compact_json(value); }

// The prefix is part of the lookup key, so changing it makes results stored under the old prefix
// stop matching.
std::string versioned_source_hash(const json& source_context) {
  return std::string(kSourceHashPrefix) + hash_bytes(canonical_json_string(source_context));
}

// Whatever is put in here becomes part of the cache key: a changed draft, session, history,
// summary or version number leads to a new assessment.
json build_source_context(const HelpThinkAssessRequest& request, json history, json file_summaries) {
  // Copied before history is moved into the object below. The empty test is needed because front()
  // on an empty array is undefined.
  json first = history.empty() ? json(nullptr) : history.front();
  return json{{"draftInput", request.draft_input},
              {"fileSummaries", std::move(file_summaries)},
              {"firstUserMessage", std::move(first)},
              {"helpThinkVersion", 2},
              {"history", std::move(history)},
              {"sessionId", request.session_id ? json(*request.session_id) : json(nullptr)}};
}

// Runs one query per id, so summaries follow the order of the ids. An id without a row adds
// nothing and a repeated id adds its summary again: {a, x, a} with x unknown gives two entries,
// both for a.
runtime::Task<Result<json>> load_file_summaries(storage::read_pool::ReadPool& pool, std::string session_id,
                                                std::vector<std::string> ids) {
  json summaries = json::array();
  for (auto& id : ids) {
    std::vector<json> params{std::move(id), session_id};
    auto rows = co_await storage::query_rows(pool, kSummarySql, std::move(params), summary_object);
    // Failures come on two levels: this one is the query itself, the one in the inner loop is a
    // single row that summary_object could not read.
    if (!rows) co_return fail(std::move(rows.error()));
    for (auto& row : *rows) {
      if (!row) co_return fail(std::move(row.error()));
      summaries.push_back(std::move(*row));
    }
  }
  co_return summaries;
}

// The storage and the gateway are held by reference across every wait, so both must outlive the
// returned task.
runtime::Task<Result<HelpThinkAssessment>> assess(storage::StorageEngine& storage, llm::LlmGateway& gateway,
                                                  HelpThinkAssessRequest request, std::optional<std::string> owner) {
  json history = json::array();
  json summaries = json::array();
  // Attached file ids are used only together with a session, since summaries are looked up by
  // both; without one the context has empty lists.
  if (request.session_id) {
    auto loaded = co_await load_history_json(storage, *request.session_id, std::move(owner));
    if (!loaded) co_return fail(std::move(loaded.error()));
    history = std::move(*loaded);
    if (!request.attached_file_ids.empty()) {
      auto found = co_await load_file_summaries(storage.pool(), *request.session_id, request.attached_file_ids);
      if (!found) co_return fail(std::move(found.error()));
      summaries = std::move(*found);
    }
  }
  const json context = build_source_context(request, std::move(history), std::move(summaries));
  std::string source_hash = versioned_source_hash(context);

  if (request.session_id) {
    // A hit returns before any model call or save. A stored result that cannot be read fails the
    // request and is not recomputed.
    auto cached = co_await stored_for_source(storage, *request.session_id, source_hash);
    if (!cached) co_return fail(std::move(cached.error()));
    if (*cached) {
      auto parsed = read_stored_assessment(**cached);
      if (!parsed) co_return fail(OrvaneError::other("Help Think 缓存解析失败: " + parsed.error().detail()));
      // Set on the returned value only; the stored result is not written again.
      parsed->cached = true;
      co_return std::move(*parsed);
    }
  }

  // The snapshot only after the cache: a cached answer needs none.
  const auto snapshot = requirement_extractor::extract_requirement_snapshot(context);
  HelpThinkAssessment assessment;
  // A fact lookup skips the model, the carried fields and the final clean-up, but is still saved
  // like any other result. The hash is moved in exactly one of the two branches.
  if (is_fact_lookup_request(snapshot.source_text)) {
    assessment = fact_lookup_assessment(request, snapshot, std::move(source_hash));
  } else {
    assessment = local_assessment(request, snapshot, std::move(source_hash));
    if (should_run_llm(assessment)) {
      // A failed model call is only logged and the local assessment stands, so the request still
      // gets an answer.
      auto answer = co_await llm_assessment(gateway, context);
      if (answer) assessment = merge_llm_assessment(std::move(assessment), *answer);
      else logging::warn(kLogTarget, "LLM 复评失败，沿用本地启发式: " + answer.error().display());
    }
    if (request.session_id) {
      // Must run before the save below, or the latest stored assessment would be this one instead
      // of the previous one.
      auto carried = co_await carry_forward(storage, *request.session_id, snapshot.source_text, assessment);
      if (!carried) co_return fail(std::move(carried.error()));
    }
    // These three steps come after the merge and the carry-over so that fields from the model and
    // from the earlier assessment pass through them too. The gate runs last and so works on the
    // reconciled result.
    dedupe_overlapping_fields(assessment.fields);
    reconcile_after_field_cleanup(assessment);
    enforce_workflow_gate(assessment);
  }

  if (request.session_id) {
    // A failed save fails the whole request, even though the assessment is already complete.
    auto saved = co_await save_assessment(storage, *request.session_id, assessment);
    if (!saved) co_return fail(std::move(saved.error()));
  }
  co_return assessment;
}

}  // namespace orvane::help_think

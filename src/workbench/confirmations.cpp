/*
 * Creates, lists and resolves confirmation requests. A new request is validated, inserted as
 * pending, audited and read back; resolving checks the state, updates the row only if it is still
 * pending, audits and reads it back again. When resolving, ids that start with "script:" take
 * another path: they go to the review functions and do not touch the table here. Records from the
 * table pass through row_to_confirmation, so creating, listing and resolving give the same shape.
 * Errors are returned as text, and the first one ends the operation.
 */
#include "workbench/confirmations.hpp"

#include "chat/text.hpp"
#include "storage/engine.hpp"
#include "util/json_reader.hpp"
#include "util/uuid.hpp"
#include "workbench/review_queue.hpp"

namespace orvane::workbench {

namespace {

// The column order is fixed by row_to_confirmation, which reads by index; kPendingSql must list
// the same columns in the same order.
constexpr std::string_view kGetSql =
    "SELECT id, source_type, source_id, kind, title, summary, payload_json, status, reason, created_at, resolved_at "
    "FROM confirmation_requests WHERE id = ?";
constexpr std::string_view kPendingSql =
    "SELECT id, source_type, source_id, kind, title, summary, payload_json, status, reason, created_at, resolved_at "
    "FROM confirmation_requests WHERE status = 'pending' ORDER BY created_at ASC, id ASC";
constexpr std::string_view kInsertSql =
    "INSERT INTO confirmation_requests (id, source_type, source_id, kind, title, summary, payload_json, status, "
    "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'pending', datetime('now'))";
// The status condition makes the update the deciding step: of two resolutions of one request, only
// the first changes a row.
constexpr std::string_view kResolveSql =
    "UPDATE confirmation_requests SET status = ?, reason = ?, resolved_at = datetime('now') WHERE id = ? AND status = "
    "'pending'";
constexpr std::string_view kReviewPrefix = "script:";
constexpr std::string_view kAlreadyResolved = "确认请求已处理，不能重复处理";
// A request is shown whole on the confirmation screen and kept in the table.
constexpr std::size_t kMaxTextBytes = 64 * 1024;
// Measured on the serialized payload, the same text that is stored.
constexpr std::size_t kMaxPayloadBytes = 1024 * 1024;

std::string trimmed(std::string_view text) { return std::string(chat::trim(text)); }

TextResult<Record> row_to_confirmation(const Row& row) {
  std::string fields[6];
  for (int i = 0; i < 6; ++i) {
    auto v = row.text(i);
    if (!v) return text_error(v.error());
    fields[i] = std::move(*v);
  }
  auto payload_text = row.text(6);
  if (!payload_text) return text_error(payload_text.error());
  Json payload;
  try {
    // A payload that does not parse fails the whole row with the parser's message, rather than
    // being replaced by null.
    payload = Json::parse(*payload_text);
  } catch (const Json::exception& e) {
    return text_error(util::parse_error_text(e));
  }
  auto status = row.text(7);
  if (!status) return text_error(status.error());
  auto created = row.text(9);
  if (!created) return text_error(created.error());
  // The insert sets neither of these, and a resolution may leave the reason null, so they are read
  // as optional.
  auto reason = row.opt_text(8);
  auto resolved = row.opt_text(10);
  return Record{{"id", fields[0]},
                {"sourceType", fields[1]},
                {"sourceId", fields[2]},
                {"kind", fields[3]},
                {"title", fields[4]},
                {"summary", fields[5]},
                {"payloadJson", sorted(payload)},
                {"status", *status},
                {"reason", reason ? Record(*reason) : Record(nullptr)},
                {"createdAt", *created},
                {"resolvedAt", resolved ? Record(*resolved) : Record(nullptr)}};
}

// Answers a "script:" id through the review decisions; nothing for other ids.
runtime::Task<std::optional<TextResult<Record>>> resolve_workflow_review_confirmation(
    storage::StorageEngine& storage, const std::string& id, ConfirmationDecision decision,
    const std::optional<std::string>& reason) {
  // nullopt tells the caller to go on with the table; a result, success or error, is final.
  if (!id.starts_with(kReviewPrefix)) co_return std::nullopt;
  // "script:r1" leaves "r1", which is both the id given to the review functions and the sourceId
  // reported below.
  std::string review_id = id.substr(kReviewPrefix.size());
  std::vector<std::string> ids = {review_id};
  TextResult<void> decided;
  if (decision == ConfirmationDecision::Approved) {
    decided = co_await review_approve_impl(storage, std::move(ids));
  } else {
    // Cancelled takes this branch as well as Rejected; the record below still reports the decision
    // that was passed in.
    decided = co_await review_reject_impl(storage, std::move(ids), reason);
  }
  if (!decided) co_return text_error(std::move(decided.error()));
  // Built from the arguments, not read back, so the summary and both times are empty strings.
  co_return Record{{"id", id},
                   {"sourceType", "workflow"},
                   {"sourceId", review_id},
                   {"kind", "workflow_review"},
                   {"title", "工作流确认已处理"},
                   {"summary", ""},
                   {"payloadJson", Record{{"reviewId", review_id}}},
                   {"status", decision_text(decision)},
                   {"reason", reason ? Record(*reason) : Record(nullptr)},
                   {"createdAt", ""},
                   {"resolvedAt", ""}};
}

}  // namespace

std::string_view decision_text(ConfirmationDecision decision) {
  switch (decision) {
    case ConfirmationDecision::Approved: return "approved";
    case ConfirmationDecision::Rejected: return "rejected";
    case ConfirmationDecision::Cancelled: return "cancelled";
  }
  // Reached only by a value outside the enumerators, which a cast can produce.
  return "cancelled";
}

std::optional<std::string> validate_input(const ConfirmationCreateInput& input) {
  // Emptiness is judged after trimming, so a title of blanks is refused. The summary may be empty
  // and is checked only for length.
  if (chat::trim(input.source_type).empty()) return "确认来源类型不能为空";
  if (chat::trim(input.source_id).empty()) return "确认来源 ID 不能为空";
  if (chat::trim(input.kind).empty()) return "确认类型不能为空";
  if (chat::trim(input.title).empty()) return "确认标题不能为空";
  // Sizes are in bytes and taken before trimming, and the limit holds for each text on its own.
  for (const std::string* text : {&input.source_type, &input.source_id, &input.kind, &input.title, &input.summary})
    if (text->size() > kMaxTextBytes) return "确认请求的文字过长";
  if (input.payload.dump().size() > kMaxPayloadBytes) return "确认请求的内容过大";
  return std::nullopt;
}

runtime::Task<TextResult<Record>> confirmation_create_impl(storage::StorageEngine& storage,
                                                           ConfirmationCreateInput input) {
  if (auto invalid = validate_input(input)) co_return text_error(std::move(*invalid));
  std::string id = util::new_uuid_v4();
  // The order follows the seven placeholders in kInsertSql; status and created_at are set by the
  // statement itself.
  std::vector<Json> params = {id,
                              trimmed(input.source_type),
                              trimmed(input.source_id),
                              trimmed(input.kind),
                              trimmed(input.title),
                              trimmed(input.summary),
                              input.payload.dump()};
  if (auto written = co_await exec_write(storage.writer(), std::string(kInsertSql), std::move(params)); !written)
    co_return text_error(std::move(written.error()));
  Json detail = {{"id", id}, {"kind", input.kind}, {"source_id", input.source_id}, {"source_type", input.source_type}};
  if (auto audited = co_await write_audit(storage.writer(), "confirmation.created", std::move(detail)); !audited)
    co_return text_error(std::move(audited.error()));
  // Read back because created_at is filled in by the database.
  co_return co_await confirmation_get_impl(storage, id);
}

runtime::Task<TextResult<Record>> confirmation_get_impl(storage::StorageEngine& storage, std::string id) {
  // Two layers: no value means no row, while a value may hold a conversion error. The callback
  // returns success either way, so that error travels in record.
  std::optional<TextResult<Record>> record;
  std::vector<Json> by_key = {id};
  auto found = co_await first_row(storage, kGetSql, by_key, [&](const Row& row) -> TextResult<void> {
    record = row_to_confirmation(row);
    return {};
  });
  if (!found) co_return text_error(std::move(found.error()));
  if (!record) co_return text_error("确认请求不存在");
  co_return std::move(*record);
}

runtime::Task<TextResult<Record>> confirmation_list_pending(storage::StorageEngine& storage) {
  Record out = Record::array();
  auto ran = co_await for_each_row(storage, kPendingSql, {}, [&](const Row& row) -> TextResult<void> {
    auto record = row_to_confirmation(row);
    if (!record) return text_error(record.error());
    out.push_back(std::move(*record));
    return {};
  });
  if (!ran) co_return text_error(std::move(ran.error()));
  co_return out;
}

runtime::Task<TextResult<Record>> confirmation_resolve_impl(storage::StorageEngine& storage, std::string id,
                                                            ConfirmationDecision decision,
                                                            std::optional<std::string> reason) {
  // Must come first: a "script:" id belongs to the review functions, and the lookup below would
  // search the wrong table for it.
  if (auto review = co_await resolve_workflow_review_confirmation(storage, id, decision, reason))
    co_return std::move(*review);
  auto current = co_await confirmation_get_impl(storage, id);
  if (!current) co_return current;
  // Answers a repeated request early; the update below still tests the status itself, since it can
  // change in between.
  if ((*current)["status"] != "pending") co_return text_error(std::string(kAlreadyResolved));
  std::string status(decision_text(decision));
  std::vector<Json> params = {status, reason ? Json(*reason) : Json(nullptr), id};
  auto changed = co_await exec_write_count(storage.writer(), std::string(kResolveSql), std::move(params));
  if (!changed) co_return text_error(std::move(changed.error()));
  // Another resolution won between the check and the update.
  if (*changed == 0) co_return text_error(std::string(kAlreadyResolved));
  Json detail = {{"id", id}, {"status", status}};
  if (auto audited = co_await write_audit(storage.writer(), "confirmation.resolved", std::move(detail)); !audited)
    co_return text_error(std::move(audited.error()));
  // Returns the stored row, with the resolved_at that the update set.
  co_return co_await confirmation_get_impl(storage, id);
}

}  // namespace orvane::workbench

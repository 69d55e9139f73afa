/*
 * Stores, reads and deletes the questionnaire draft of a chat session, one row per session. Saving
 * validates and trims the input, settles which execution the draft belongs to, upserts the row and
 * then answers through the same read that a plain lookup uses. Reading turns the row into a record
 * plus its execution id, and withholds it when the caller asks for another execution. Ids are
 * trimmed on each of these paths, and a blank execution id counts as none.
 */
#include "workbench/inquiry_drafts.hpp"

#include "chat/text.hpp"
#include "storage/engine.hpp"
#include "util/json_reader.hpp"

namespace orvane::workbench {

namespace {

// The conflict on session_id makes a second save replace the first in place: the execution,
// request, answers and position are overwritten and updated_at is renewed, while created_at keeps
// the time of the first insert.
constexpr std::string_view kUpsertSql =
    "INSERT INTO inquiry_drafts (session_id, execution_id, request_json, answers_json, current_index, collapsed, "
    "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, datetime('now'), datetime('now')) ON CONFLICT(session_id) DO "
    "UPDATE SET execution_id = excluded.execution_id, request_json = excluded.request_json, answers_json = "
    "excluded.answers_json, current_index = excluded.current_index, collapsed = excluded.collapsed, updated_at = "
    "datetime('now')";
// row_to_draft reads these columns by position, 0 for session_id up to 6 for updated_at, so a
// change of order here must be made there too.
constexpr std::string_view kGetDraftSql =
    "SELECT session_id, execution_id, request_json, answers_json, current_index, collapsed, updated_at FROM "
    "inquiry_drafts WHERE session_id = ?";
constexpr std::string_view kDeleteSql = "DELETE FROM inquiry_drafts WHERE session_id = ?";
// Also removes a draft stored without an execution id. A draft bound to a different execution
// stays.
constexpr std::string_view kDeleteForExecutionSql =
    "DELETE FROM inquiry_drafts WHERE session_id = ? AND (execution_id IS NULL OR execution_id = ?)";
constexpr std::string_view kEmptySession = "会话 ID 不能为空";

// Blank and absent become the same thing: " e1 " gives "e1", while "  " gives nothing.
std::optional<std::string> normalize_optional_id(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  auto t = chat::trim(*id);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// An id given by the caller wins; the one inside the request is used when that is absent or blank.
std::optional<std::string> draft_execution_id(const std::optional<std::string>& given, const Json& request) {
  if (auto id = normalize_optional_id(given)) return id;
  return execution_id_from_request(request);
}

TextResult<Json> parse(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return text_error(util::parse_error_text(e));
  }
}

// The execution id is kept beside the record so that matching needs no lookup in the JSON.
struct Draft {
  Record record;
  std::optional<std::string> execution_id;
};

// Any required column that is NULL, or JSON that does not parse, fails the whole draft. The order
// of the checks decides which error is reported: with both JSON columns malformed, the request's
// error is the one returned.
TextResult<Draft> row_to_draft(const Row& row) {
  auto request_text = row.text(2);
  if (!request_text) return text_error(request_text.error());
  auto answers_text = row.text(3);
  if (!answers_text) return text_error(answers_text.error());
  auto collapsed = row.int64(5);
  if (!collapsed) return text_error(collapsed.error());
  auto request = parse(*request_text);
  if (!request) return text_error(request.error());
  auto execution_id = normalize_optional_id(row.opt_text(1));
  // A row whose execution_id column is NULL or blank can still be bound through its request.
  if (!execution_id) execution_id = execution_id_from_request(*request);
  auto session_id = row.text(0);
  if (!session_id) return text_error(session_id.error());
  auto answers = parse(*answers_text);
  if (!answers) return text_error(answers.error());
  auto index = row.int64(4);
  if (!index) return text_error(index.error());
  auto updated = row.text(6);
  if (!updated) return text_error(updated.error());
  return Draft{Record{{"sessionId", *session_id},
                      {"executionId", execution_id ? Record(*execution_id) : Record(nullptr)},
                      {"request", sorted(*request)},
                      {"answers", sorted(*answers)},
                      {"currentIndex", *index},
                      {"collapsed", *collapsed != 0},
                      {"updatedAt", *updated}},
               execution_id};
}

// A draft bound to no execution matches whatever is asked. A bound one needs the same id: a draft
// of "e1" matches " e1 ", but neither "e2" nor a missing or blank id.
bool draft_matches_execution(const Draft& draft, const std::optional<std::string>& asked) {
  auto wanted = normalize_optional_id(asked);
  if (!draft.execution_id) return true;
  return wanted && *wanted == *draft.execution_id;
}

}  // namespace

// The checks run in this order and the first failure is the message. Answers that were left out
// are null, which is not an object, so they are refused as well.
std::optional<std::string> validate_input(const InquiryDraftInput& input) {
  if (chat::trim(input.session_id).empty()) return std::string(kEmptySession);
  if (!input.request.is_object()) return "询问请求必须是 JSON Object";
  if (!input.answers.is_object()) return "询问答案必须是 JSON Object";
  if (input.current_index < 0) return "当前询问序号不能小于 0";
  return std::nullopt;
}

std::optional<std::string> execution_id_from_request(const Json& request) {
  if (!request.is_object()) return std::nullopt;
  auto payload = request.find("payload");
  if (payload == request.end() || !payload->is_object()) return std::nullopt;
  auto id = payload->find("executionId");
  if (id == payload->end()) id = payload->find("execution_id");
  if (id == payload->end() || !id->is_string()) return std::nullopt;
  return normalize_optional_id(id->get<std::string>());
}

// The stored row is read back for the answer, because updated_at is set by the database.
runtime::Task<TextResult<Record>> inquiry_draft_save_impl(storage::StorageEngine& storage, InquiryDraftInput input) {
  if (auto invalid = validate_input(input)) co_return text_error(std::move(*invalid));
  std::string session_id(chat::trim(input.session_id));
  auto execution_id = draft_execution_id(input.execution_id, input.request);
  // The values follow the order of the placeholders in kUpsertSql. `collapsed` is written as 1 or
  // 0 since row_to_draft reads it as an integer.
  std::vector<Json> params = {session_id,
                              execution_id ? Json(*execution_id) : Json(nullptr),
                              input.request.dump(),
                              input.answers.dump(),
                              input.current_index,
                              input.collapsed ? 1 : 0};
  if (auto written = co_await exec_write(storage.writer(), std::string(kUpsertSql), std::move(params)); !written)
    co_return text_error(std::move(written.error()));
  // Passes the id just stored, so the row matches itself. A null answer means that by now the
  // session has no draft for this execution, and the save is reported as failed.
  auto saved = co_await inquiry_draft_get_impl(storage, session_id, execution_id);
  if (!saved) co_return saved;
  if (saved->is_null()) co_return text_error("询问草稿保存失败");
  co_return saved;
}

runtime::Task<TextResult<Record>> inquiry_draft_get_impl(storage::StorageEngine& storage, std::string session_id,
                                                         std::optional<std::string> execution_id) {
  std::string id(chat::trim(session_id));
  if (id.empty()) co_return text_error(std::string(kEmptySession));
  // The outer optional tells whether a row came, the inner result whether it could be read. The
  // callback reports success either way, so a read error is picked up from here after the query.
  std::optional<TextResult<Draft>> draft;
  std::vector<Json> by_key = {id};
  auto found = co_await first_row(storage, kGetDraftSql, by_key, [&](const Row& row) -> TextResult<void> {
    draft = row_to_draft(row);
    return {};
  });
  if (!found) co_return text_error(std::move(found.error()));
  // A missing draft is a null record and not an error; a draft of another execution gets the same
  // answer below.
  if (!draft) co_return Record(nullptr);
  if (!*draft) co_return text_error(std::move(draft->error()));
  if (!draft_matches_execution(**draft, execution_id)) co_return Record(nullptr);
  co_return std::move((*draft)->record);
}

runtime::Task<TextResult<void>> inquiry_draft_delete_impl(storage::StorageEngine& storage, std::string session_id,
                                                          std::optional<std::string> execution_id) {
  std::string id(chat::trim(session_id));
  if (id.empty()) co_return text_error(std::string(kEmptySession));
  auto execution = normalize_optional_id(execution_id);
  std::vector<Json> params = {id};
  // Added under the same condition that selects the statement with a second placeholder, so the
  // number of values and of placeholders stays equal.
  if (execution) params.emplace_back(*execution);
  std::string sql(execution ? kDeleteForExecutionSql : kDeleteSql);
  // The number of deleted rows is not asked for, so deleting a draft that is not there succeeds.
  co_return co_await exec_write(storage.writer(), std::move(sql), std::move(params));
}

}  // namespace orvane::workbench

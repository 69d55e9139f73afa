/*
 * Lists, creates and updates chat sessions for one owner at a time. The list functions narrow down
 * to a single query on a read-pool connection, whose rows are copied into ChatSession by column
 * position. Creation sends an insert through the write actor and, once that has succeeded, builds
 * the returned session from the caller's fields and defaults without reading the row back. Updates
 * wrap a caller's statement in a checked transaction, with a helper that puts the id and owner
 * parameters in order.
 */
#include "chat/session.hpp"

#include <nlohmann/json.hpp>

#include <cctype>

#include "chat/write_reply.hpp"
#include "logging/logger.hpp"
#include "storage/read_pool.hpp"
#include "util/json_record.hpp"
#include "util/json_write.hpp"
#include "util/uuid.hpp"

namespace orvane::chat::session {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace wa = storage::write_actor;

constexpr std::string_view kLogTarget = "orvane::chat::session";

// The maintenance links (the newest active agent session of the same
// workflow in a project) look only at the caller's own sessions: another
// owner's session id must not leak into this owner's list. The page of at
// most 100 sessions is chosen first, so the per-row subquery runs only for
// it. "x IS ?1" is the NULL-safe owner match, in a form an index serves.
// Parameters: ?1 owner, ?2 status, ?3 project filter.
constexpr std::string_view kListSql =
    "WITH page AS (\n"
    "  SELECT s.rowid AS row_id\n"
    "    FROM chat_sessions s\n"
    "   WHERE s.status = ?2\n"
    "     AND s.owner_user_id IS ?1\n"
    "     AND (?2 != 'archived' OR datetime(s.updated_at) >= datetime('now', '-30 days'))\n"
    "     AND (?3 IS NULL OR s.project_id = ?3)\n"
    "   ORDER BY s.updated_at DESC, s.rowid DESC\n"
    "   LIMIT 100\n"
    ")\n"
    "SELECT s.id, s.title, s.created_at, s.updated_at,\n"
    "       (SELECT content FROM chat_messages\n"
    "         WHERE session_id = s.id AND role = 'user'\n"
    "         ORDER BY created_at ASC LIMIT 1) AS preview,\n"
    "       s.message_count, s.llm_model, s.llm_access_mode, s.llm_provider_id, s.llm_account_id,\n"
    "       s.thinking_type, s.reasoning_effort, s.project_id, p.name AS project_name,\n"
    "       p.root_path AS project_path, s.adapter_kind, s.adapter_session_id, s.workflow_id,\n"
    "       ms.id AS workflow_maintenance_session_id, ms.project_id AS workflow_maintenance_project_id\n"
    "  FROM page\n"
    "  JOIN chat_sessions s ON s.rowid = page.row_id\n"
    "  LEFT JOIN chat_projects p ON p.id = s.project_id\n"
    "  LEFT JOIN chat_sessions ms ON ms.rowid = (\n"
    "       SELECT m.rowid\n"
    "         FROM chat_sessions m\n"
    "        WHERE m.workflow_id = s.workflow_id\n"
    "          AND m.status = 'active'\n"
    "          AND m.adapter_kind = 'agent'\n"
    "          AND m.project_id IS NOT NULL\n"
    "          AND m.owner_user_id IS ?1\n"
    "        ORDER BY m.updated_at DESC, m.rowid DESC\n"
    "        LIMIT 1)\n"
    " ORDER BY s.updated_at DESC, s.rowid DESC";

// Reads s[at] and s[at + 1] unchecked, so the caller must have tested the length first. The casts
// matter because isdigit is undefined for a negative char, which a non-ASCII byte can be.
bool two_digits(std::string_view s, std::size_t at) {
  return std::isdigit(static_cast<unsigned char>(s[at])) && std::isdigit(static_cast<unsigned char>(s[at + 1]));
}

// Accepts exactly the 19-character form; a fraction or an offset gives nullopt, so the caller can
// try another format. In "2024-03-05 07:08:09" the fields start at 0, 5, 8, 11, 14 and 17.
std::optional<util::TimePoint> parse_plain(std::string_view t) {
  // The length test comes first because it makes the fixed indexes here and in two_digits valid.
  if (t.size() != 19 || t[4] != '-' || t[7] != '-' || t[10] != ' ' || t[13] != ':' || t[16] != ':') return std::nullopt;
  // The year is checked as two pairs, at 0 and 2. After this loop num can subtract '0' without a
  // check of its own.
  for (std::size_t at : {0u, 2u, 5u, 8u, 11u, 14u, 17u})
    if (!two_digits(t, at)) return std::nullopt;
  auto num = [&](std::size_t at, std::size_t len) {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) v = v * 10 + (t[i] - '0');
    return v;
  };
  using namespace std::chrono;
  year_month_day date{year(num(0, 4)), month(static_cast<unsigned>(num(5, 2))), day(static_cast<unsigned>(num(8, 2)))};
  int h = num(11, 2), m = num(14, 2), s = num(17, 2);
  // Digits alone do not make a date: "2024-02-30 10:00:00" has the right shape but fails
  // date.ok(). A leap second, with 60 in the last field, is refused too.
  if (!date.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
  return sys_days(date) + hours(h) + minutes(m) + seconds(s);
}

}  // namespace

// owner_user_id is left out on purpose of the JSON form. A new member of ChatSession has to be
// listed here as well before it is described.
BOOST_DESCRIBE_STRUCT(ChatSession, (),
                      (id, title, created_at, updated_at, preview, message_count, llm_model, llm_access_mode,
                       llm_provider_id, llm_account_id, thinking_type, reasoning_effort, project_id, project_name,
                       project_path, adapter_kind, adapter_session_id, workflow_id, workflow_maintenance_session_id,
                       workflow_maintenance_project_id))

void to_json(ordered_json& j, const ChatSession& s) { util::write_record(j, s, util::JsonKeys::Snake); }

runtime::Task<Result<std::vector<ChatSession>>> list_sessions(storage::read_pool::ReadPool& pool, Owner owner) {
  co_return co_await list_sessions_by_status(pool, "active", std::move(owner));
}

runtime::Task<Result<std::vector<ChatSession>>> list_sessions_by_status(storage::read_pool::ReadPool& pool,
                                                                        std::string status, Owner owner) {
  // The nullopt project reaches the query as NULL in ?3, which switches the project filter off; it
  // does not select sessions without a project.
  co_return co_await list_sessions_by_status_and_project(pool, std::move(status), std::move(owner), std::nullopt);
}

runtime::Task<Result<std::vector<ChatSession>>> list_sessions_by_status_and_project(
    storage::read_pool::ReadPool& pool, std::string status, Owner owner, std::optional<std::string> project_id) {
  // The lease is declared before the statement, so the statement is destroyed first, while its
  // connection is still held.
  auto lease = co_await pool.acquire();
  if (!lease) co_return fail(std::move(lease.error()));
  auto stmt = lease->connection().prepare(kListSql);
  if (!stmt) co_return fail(std::move(stmt.error()));
  json o = util::or_null(owner);
  json project = util::or_null(project_id);
  // The order must match ?1, ?2 and ?3 in kListSql. The owner is used twice there but bound once,
  // since the parameters are numbered.
  std::vector<json> params = {o, status, project};
  if (auto bound = stmt->bind_all_json(params); !bound) co_return fail(std::move(bound.error()));

  std::vector<ChatSession> out;
  while (true) {
    // Three outcomes: an error ends the whole listing and drops the rows read so far, false means
    // no more rows, true means a row is ready to read.
    auto row = stmt->step();
    if (!row) co_return fail(std::move(row.error()));
    if (!*row) break;
    ChatSession s;
    // The column numbers follow the SELECT list of kListSql, so a column added or moved there
    // shifts the indexes below.
    s.id = stmt->column_text(0);
    s.title = stmt->column_optional_text(1);
    s.created_at = parse_sqlite_datetime(stmt->column_text(2));
    s.updated_at = parse_sqlite_datetime(stmt->column_text(3));
    s.preview = stmt->column_optional_text(4);
    s.message_count = stmt->column_int64(5);
    s.llm_model = stmt->column_text(6);
    s.llm_access_mode = stmt->column_optional_text(7);
    s.llm_provider_id = stmt->column_optional_text(8);
    s.llm_account_id = stmt->column_optional_text(9);
    s.thinking_type = stmt->column_text(10);
    s.reasoning_effort = stmt->column_optional_text(11);
    s.project_id = stmt->column_optional_text(12);
    s.project_name = stmt->column_optional_text(13);
    s.project_path = stmt->column_optional_text(14);
    s.adapter_kind = stmt->column_text(15);
    s.adapter_session_id = stmt->column_optional_text(16);
    s.workflow_id = stmt->column_optional_text(17);
    s.workflow_maintenance_session_id = stmt->column_optional_text(18);
    s.workflow_maintenance_project_id = stmt->column_optional_text(19);
    // The query does not select the owner; its filter already guarantees that each row belongs to
    // this one.
    s.owner_user_id = owner;
    out.push_back(std::move(s));
  }
  co_return out;
}

runtime::Task<Result<ChatSession>> create_session_with_project(const wa::WriteTx& tx, NewSession fields) {
  co_return co_await create_session_with_project_id(tx, util::new_uuid_v4(), std::move(fields));
}

runtime::Task<Result<ChatSession>> create_session_with_project_id(const wa::WriteTx& tx, std::string id,
                                                                  NewSession fields) {
  // The fields are copied into the insert, not moved, because the returned session and the log
  // line still need them after the write.
  auto written = co_await write_and_wait(tx, [&](wa::Done reply) {
    return wa::InsertChatSession{.id = id,
                                 .owner_user_id = fields.owner,
                                 .title = fields.title,
                                 .project_id = fields.project_id,
                                 .adapter_kind = fields.adapter_kind,
                                 .adapter_session_id = fields.adapter_session_id,
                                 .reply = std::move(reply)};
  });
  if (!written) co_return fail(std::move(written.error()));

  // The clock is read here after the write has been confirmed, so these times are this function's
  // own and need not equal the stored ones to the second.
  auto now = std::chrono::system_clock::now();
  logging::info(kLogTarget, "会话已创建", {{"session_id", id}});
  ChatSession s;
  s.id = std::move(id);
  s.title = std::move(fields.title);
  s.created_at = now;
  s.updated_at = now;
  s.llm_model = kDefaultModel;
  s.thinking_type = kDefaultThinkingType;
  s.project_id = std::move(fields.project_id);
  s.adapter_kind = std::move(fields.adapter_kind);
  s.adapter_session_id = std::move(fields.adapter_session_id);
  s.owner_user_id = std::move(fields.owner);
  co_return s;
}

// The statement should carry the owner clause itself; nothing is added to it here. A missing id
// and a row of another owner then look the same to the caller: no row changed, so the call fails.
runtime::Task<Result<void>> exec_owner_scoped_update(const wa::WriteTx& tx, std::string sql, std::vector<json> params) {
  co_return co_await write_and_wait(tx, [&](wa::Done reply) {
    std::vector<wa::Statement> statements;
    // sql and params are moved out, so this builder can supply them only once.
    statements.emplace_back(std::move(sql), std::move(params));
    return wa::ExecTransactionChecked{.statements = std::move(statements), .expect_changes = {0}, .reply = std::move(reply)};
  });
}

// The owner appears twice because the clause uses plain "?" marks: one for the NULL test, one for
// the equality. Without an owner both are null.
std::vector<json> owner_scoped_params(std::string_view session_id, const Owner& owner) {
  return {json(std::string(session_id)), util::or_null(owner), util::or_null(owner)};
}

// The plain form is tried first. Text that fits neither form yields the current time instead of an
// error, so one odd value cannot fail a whole listing.
util::TimePoint parse_sqlite_datetime(std::string_view text) {
  if (auto plain = parse_plain(text)) return *plain;
  if (auto rfc = util::parse_rfc3339(text)) return *rfc;
  return std::chrono::system_clock::now();
}

OrvaneError reply_dropped() { return OrvaneError::other("write-actor reply 通道断开"); }

}  // namespace orvane::chat::session

/*
 * Gathers the database side of a manual bug report. build_manual_context_snapshot cleans the
 * chosen ids, borrows a pooled connection for build_context, gives it back, and then loads the
 * chat history through the pool. build_context looks up the session first, because the session can
 * supply the project, then the project with its recent sessions, then the agent runs and last
 * their audit events, which need the run ids. The row readers depend on the column order of the
 * SQL constants, so a query and its reader change together. Truncation is worked out at the end,
 * once every list is filled.
 */
#include "bug_report/manual_context.hpp"

#include "chat/message/history.hpp"

#include <algorithm>

#include "bug_report/sanitize.hpp"
#include "bug_report/snapshots.hpp"
#include "storage/read_pool.hpp"
#include "storage/sqlite.hpp"
#include "util/time.hpp"
#include "util/json_record.hpp"

namespace orvane::bug_report {

namespace {

using storage::sqlite::Statement;

// Ends inside the WHERE clause on purpose: callers append further "AND ..." lines, and the final
// newline keeps their text apart from this one. row_to_session_snapshot reads these columns by
// index, 0 for s.id up to 10 for s.updated_at. The preview is the session's earliest user message.
// The LEFT JOIN keeps sessions that have no project; their project name and path come back NULL.
constexpr std::string_view kSessionColumns =
    "SELECT s.id, s.title,\n"
    "(SELECT content FROM chat_messages\n"
    "WHERE session_id = s.id AND role = 'user'\n"
    "ORDER BY created_at ASC LIMIT 1) AS preview,\n"
    "s.project_id, p.name AS project_name, p.root_path AS project_path,\n"
    "s.adapter_kind, s.adapter_session_id, s.workflow_id, s.message_count, s.updated_at\n"
    "FROM chat_sessions s\n"
    "LEFT JOIN chat_projects p ON p.id = s.project_id\n"
    "WHERE s.status = 'active'\n";

// The owner is bound twice. With no owner the first test matches rows whose owner is NULL, while
// "owner_user_id = NULL" is never true in SQL. With an owner the first test is false and the
// equality decides, so rows without an owner stay hidden from a signed-in user.
constexpr std::string_view kProjectSql =
    "SELECT id, name, root_path, updated_at, last_opened_at\n"
    "FROM chat_projects\n"
    "WHERE id = ?\n"
    "AND status = 'active'\n"
    "AND ((? IS NULL AND owner_user_id IS NULL) OR owner_user_id = ?)";

// A run matches through its project or through its session, and a NULL id switches its own half
// off. When both ids are given the result therefore covers the whole project, not just the one
// session. The owner is checked on the chat session, as the run is tied to a user through it.
constexpr std::string_view kAgentRunsSql =
    "SELECT r.id, s.project_id, a.chat_session_id AS session_id, r.status,\n"
    "a.working_directory AS working_dir, r.provider_id, r.model_id,\n"
    "r.stop_reason, r.error_category, r.created_at, r.updated_at,\n"
    "r.started_at, r.completed_at\n"
    "FROM agent_runs r\n"
    "JOIN agent_sessions a ON a.id = r.agent_session_id\n"
    "JOIN chat_sessions s ON s.id = a.chat_session_id\n"
    "WHERE ((? IS NOT NULL AND s.project_id = ?) OR (? IS NOT NULL AND a.chat_session_id = ?))\n"
    "AND ((? IS NULL AND s.owner_user_id IS NULL) OR s.owner_user_id = ?)\n"
    "ORDER BY r.created_at DESC\n"
    "LIMIT ?";

// The link from an event to its run lives inside the JSON of detail, under execution_id. The id in
// the sort order settles events with equal timestamps, and the limit applies to each run, not to
// the whole report.
constexpr std::string_view kAuditSql =
    "SELECT action, detail, created_at\n"
    "FROM audit_log\n"
    "WHERE action LIKE 'agent.%'\n"
    "AND json_extract(detail, '$.execution_id') = ?\n"
    "ORDER BY created_at DESC, id DESC\n"
    "LIMIT 10";

// Turns a NULL into a Storage error that names the column. The readers pass that error on, so a
// single bad row fails the whole context instead of appearing as an empty text.
Result<std::string> required_text(const Statement& row, int column) {
  if (row.column_is_null(column))
    return fail(OrvaneError::storage(0, "column " + row.column_name(column) + " is NULL where text is required"));
  return row.column_text(column);
}

// Fills two neighbouring placeholders, the NULL test and the comparison, with the same value.
// Starting at 2 it takes 2 and 3, which is why the session list binds its limit at 4.
Result<void> bind_owner(Statement& stmt, int first, const std::optional<std::string>& owner) {
  if (auto b = stmt.bind_optional_text(first, owner); !b) return fail(b.error());
  return stmt.bind_optional_text(first + 1, owner);
}

// Every row of the statement as `read` makes it; the first failure ends the read.
template <typename T>
Result<std::vector<T>> read_rows(Statement& stmt, Result<T> (*read)(const Statement&)) {
  std::vector<T> out;
  // step() reports a row, the end of the rows or an error. Rows collected before an error are
  // dropped with `out`, so callers never see a partial list.
  for (;;) {
    auto row = stmt.step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    auto item = read(stmt);
    if (!item) return fail(item.error());
    out.push_back(std::move(*item));
  }
}

Result<BugReportProjectSnapshot> read_project(const Statement& row) {
  BugReportProjectSnapshot project;
  // Pairs each required column with the field it fills, so the NULL check and the sanitising are
  // written once. The indexes follow kProjectSql.
  for (auto [column, field] : {std::pair{0, &project.id}, {1, &project.name}, {2, &project.root_path}}) {
    auto text = required_text(row, column);
    if (!text) return fail(text.error());
    *field = sanitize_text(*text);
  }
  // Timestamps are kept as stored; the sanitising rules are applied to the id, name and path
  // alone.
  auto updated = required_text(row, 3);
  if (!updated) return fail(updated.error());
  project.updated_at = std::move(*updated);
  project.last_opened_at = row.column_optional_text(4);
  return project;
}

Result<BugReportAgentRunSnapshot> read_agent_run(const Statement& row) {
  BugReportAgentRunSnapshot run;
  // Result column index and target field. Index 1 is missing because project_id may be NULL and is
  // read separately below. Inserting a column into kAgentRunsSql shifts these numbers as well as
  // the ones further down.
  const std::pair<int, std::string*> sanitised[] = {{0, &run.id},          {2, &run.session_id},
                                                     {3, &run.status},      {4, &run.working_dir},
                                                     {5, &run.provider_id}, {6, &run.model_id}};
  for (auto [column, field] : sanitised) {
    auto text = required_text(row, column);
    if (!text) return fail(text.error());
    *field = sanitize_text(*text);
  }
  run.project_id = sanitize_optional_string(row.column_optional_text(1));
  run.stop_reason = sanitize_optional_string(row.column_optional_text(7));
  run.error_category = sanitize_optional_string(row.column_optional_text(8));
  for (auto [column, field] : {std::pair{9, &run.created_at}, {10, &run.updated_at}}) {
    auto text = required_text(row, column);
    if (!text) return fail(text.error());
    *field = std::move(*text);
  }
  // A run that has not started or finished has no such time, so NULL is accepted here, unlike for
  // created_at and updated_at.
  run.started_at = row.column_optional_text(11);
  run.completed_at = row.column_optional_text(12);
  return run;
}

// A message of the shared history as the report carries it.
BugReportMessageSnapshot message_snapshot(const chat::message::ChatMessage& m) {
  BugReportMessageSnapshot message;
  message.id = sanitize_text(m.id);
  message.role = std::string(chat::message::as_str(m.role));
  message.message_kind = std::string(chat::message::as_str(m.message_kind));
  message.content = sanitize_text(m.content);
  message.created_at = util::to_rfc3339(m.created_at);
  message.feedback = sanitize_optional_string(m.feedback);
  message.has_tool_calls = m.tool_calls.has_value();
  // Goes through its text form to become a plain nlohmann::json value. Without usage data the
  // member keeps its default, JSON null.
  if (m.token_usage) message.token_usage = nlohmann::json::parse(m.token_usage->dump());
  return message;
}

// Compares each list with its own cap. A list that exactly fills its cap counts as truncated even
// if nothing was left out: a project with exactly 20 sessions sets the flag, one with 19 does not.
// A new bounded list needs its own line here.
void mark_truncated(BugReportContextSnapshot& context) {
  context.truncated = context.recent_messages.size() == kContextMessages ||
                      context.recent_project_sessions.size() == kContextProjectSessions ||
                      context.agent_runs.size() == kContextAgentRuns ||
                      context.agent_audit_events.size() == kContextAuditEvents;
}

Result<std::vector<BugReportSessionSnapshot>> load_project_session_snapshots(storage::sqlite::Connection& conn,
                                                                             const std::string& project_id,
                                                                             const std::optional<std::string>& owner) {
  // Placeholder 1 is the project, 2 and 3 the owner, 4 the limit. The selected session is not
  // excluded, so it can appear both here and as context.session.
  std::string sql = std::string(kSessionColumns) +
                    "AND s.project_id = ?\n"
                    "AND ((? IS NULL AND s.owner_user_id IS NULL) OR s.owner_user_id = ?)\n"
                    "ORDER BY s.updated_at DESC\n"
                    "LIMIT ?";
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind_text(1, project_id); !b) return fail(b.error());
  if (auto b = bind_owner(*stmt, 2, owner); !b) return fail(b.error());
  if (auto b = stmt->bind_int64(4, kContextProjectSessions); !b) return fail(b.error());
  return read_rows(*stmt, &row_to_session_snapshot);
}

Result<std::vector<BugReportAgentRunSnapshot>> load_agent_run_snapshots(storage::sqlite::Connection& conn,
                                                                        const std::optional<std::string>& project_id,
                                                                        const std::optional<std::string>& session_id,
                                                                        const std::optional<std::string>& owner) {
  auto stmt = conn.prepare(kAgentRunsSql);
  if (!stmt) return fail(stmt.error());
  // One entry for each of the first six placeholders, in the order they stand in kAgentRunsSql:
  // each value appears twice, for its NULL test and for its comparison. The limit follows as
  // number 7.
  const std::optional<std::string>* binds[] = {&project_id, &project_id, &session_id, &session_id, &owner, &owner};
  for (int i = 0; i < 6; ++i)
    if (auto b = stmt->bind_optional_text(i + 1, *binds[i]); !b) return fail(b.error());
  if (auto b = stmt->bind_int64(7, kContextAgentRuns); !b) return fail(b.error());
  return read_rows(*stmt, &read_agent_run);
}

// Runs one query for each run, in the order of `runs`. That list arrives newest first, so the
// newest runs use up the shared cap before older ones are asked.
Result<std::vector<BugReportAuditEventSnapshot>> load_agent_audit_events(
    storage::sqlite::Connection& conn, const std::vector<BugReportAgentRunSnapshot>& runs) {
  std::vector<BugReportAuditEventSnapshot> events;
  for (const auto& run : runs) {
    // With ten events from each of the first five runs the cap of 50 is reached, and the remaining
    // runs are not queried at all.
    if (events.size() >= kContextAuditEvents) break;
    auto stmt = conn.prepare(kAuditSql);
    if (!stmt) return fail(stmt.error());
    if (auto b = stmt->bind_text(1, run.id); !b) return fail(b.error());
    // The cap is tested before each step, so it also stops in the middle of a run: with 45 events
    // collected, the next run adds at most five.
    while (events.size() < kContextAuditEvents) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto action = required_text(*stmt, 0);
      if (!action) return fail(action.error());
      auto created = required_text(*stmt, 2);
      if (!created) return fail(created.error());
      events.push_back({run.id, sanitize_text(*action), sanitize_optional_string(stmt->column_optional_text(1)),
                        std::move(*created)});
    }
  }
  return events;
}

// Expects at least one id, which build_manual_context_snapshot has checked; with neither, every
// block is skipped and just the selection is filled. Any failed lookup ends the build, so a
// context is returned complete or not at all.
Result<BugReportContextSnapshot> build_context(storage::sqlite::Connection& conn, const std::optional<std::string>& owner,
                                               const std::optional<std::string>& project_id,
                                               const std::optional<std::string>& session_id, bool include_logs) {
  BugReportContextSnapshot context;
  // Stores the cleaned ids, so the report shows the selection that was really used for the
  // queries.
  context.selection = {project_id, session_id, include_logs};

  if (session_id) {
    auto stmt = conn.prepare(std::string(kSessionColumns) +
                             "AND s.id = ?\n"
                             "AND ((? IS NULL AND s.owner_user_id IS NULL) OR s.owner_user_id = ?)");
    if (!stmt) return fail(stmt.error());
    if (auto b = stmt->bind_text(1, *session_id); !b) return fail(b.error());
    if (auto b = bind_owner(*stmt, 2, owner); !b) return fail(b.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    // A session that does not exist, is not active or belongs to another owner gives no row, and
    // the three cases get the same answer.
    if (!*row) return fail(OrvaneError::invalid_input("对话不存在"));
    auto session = row_to_session_snapshot(*stmt);
    if (!session) return fail(session.error());
    // Compares two optionals, so a session without a project is also refused when a project was
    // asked for.
    if (project_id && session->project_id != project_id)
      return fail(OrvaneError::invalid_input("选择的对话不属于该项目"));
    context.session = std::move(*session);
  }

  // An explicit project wins; otherwise the session's own project is used. If the session has
  // none, this stays empty and the project block is skipped.
  std::optional<std::string> load_project = project_id;
  if (!load_project && context.session) load_project = context.session->project_id;

  if (load_project) {
    auto stmt = conn.prepare(kProjectSql);
    if (!stmt) return fail(stmt.error());
    if (auto b = stmt->bind_text(1, *load_project); !b) return fail(b.error());
    if (auto b = bind_owner(*stmt, 2, owner); !b) return fail(b.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    // This also applies to a project taken from the session, so the session alone does not
    // guarantee a context.
    if (!*row) return fail(OrvaneError::invalid_input("项目不存在"));
    auto project = read_project(*stmt);
    if (!project) return fail(project.error());
    context.project = std::move(*project);

    auto sessions = load_project_session_snapshots(conn, *load_project, owner);
    if (!sessions) return fail(sessions.error());
    context.recent_project_sessions = std::move(*sessions);
  }

  if (load_project || session_id) {
    // Passes load_project, not project_id: choosing just a session still brings in the runs of the
    // project it belongs to.
    auto runs = load_agent_run_snapshots(conn, load_project, session_id, owner);
    if (!runs) return fail(runs.error());
    context.agent_runs = std::move(*runs);
    auto events = load_agent_audit_events(conn, context.agent_runs);
    if (!events) return fail(events.error());
    context.agent_audit_events = std::move(*events);
  }

  return context;
}

}  // namespace

// Boost.Describe records the member names and pointers that let the to_json functions below be a
// single call. A member left out of its list is invisible to that reflection, so a new field must
// be added here too. The macros stand outside the unnamed namespace because they belong in the
// namespace of the structs they describe.
BOOST_DESCRIBE_STRUCT(BugReportContextSelection, (), (project_id, session_id, include_logs))
BOOST_DESCRIBE_STRUCT(BugReportProjectSnapshot, (), (id, name, root_path, updated_at, last_opened_at))
BOOST_DESCRIBE_STRUCT(BugReportSessionSnapshot, (),
                      (id, title, preview, project_id, project_name, project_path, adapter_kind, adapter_session_id,
                       workflow_id, message_count, updated_at))
BOOST_DESCRIBE_STRUCT(BugReportMessageSnapshot, (),
                      (id, role, message_kind, content, created_at, feedback, has_tool_calls, token_usage))
BOOST_DESCRIBE_STRUCT(BugReportAgentRunSnapshot, (),
                      (id, project_id, session_id, status, working_dir, provider_id, model_id, stop_reason,
                       error_category, created_at, updated_at, started_at, completed_at))
BOOST_DESCRIBE_STRUCT(BugReportAuditEventSnapshot, (), (execution_id, action, detail, created_at))
BOOST_DESCRIBE_STRUCT(BugReportContextSnapshot, (),
                      (selection, project, session, recent_project_sessions, recent_messages, agent_runs,
                       agent_audit_events, truncated))

void to_json(nlohmann::json& out, const BugReportContextSelection& v) {
  util::write_record(out, v, util::JsonKeys::Snake);
}

void from_json(const nlohmann::json& in, BugReportContextSelection& v) {
  // A missing key and an explicit null both mean "not chosen". A value of another type, such as a
  // number, makes get throw.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = in.find(key);
    if (it == in.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
  };
  // find on a non-object just reports "not found", so without this check an array would pass as an
  // empty selection.
  if (!in.is_object()) throw nlohmann::json::type_error::create(302, "expected struct BugReportContextSelection", &in);
  v.project_id = text("project_id");
  v.session_id = text("session_id");
  auto logs = in.find("include_logs");
  // The order of the tests matters: the iterator must be valid before it is read, and null counts
  // as false. A non-boolean value throws.
  v.include_logs = logs != in.end() && !logs->is_null() && logs->get<bool>();
}

void to_json(nlohmann::json& out, const BugReportProjectSnapshot& v) {
  util::write_record(out, v, util::JsonKeys::Snake);
}

void to_json(nlohmann::json& out, const BugReportSessionSnapshot& v) {
  util::write_record(out, v, util::JsonKeys::Snake);
}

void to_json(nlohmann::json& out, const BugReportMessageSnapshot& v) {
  util::write_record(out, v, util::JsonKeys::Snake);
}

void to_json(nlohmann::json& out, const BugReportAgentRunSnapshot& v) {
  util::write_record(out, v, util::JsonKeys::Snake);
}

void to_json(nlohmann::json& out, const BugReportAuditEventSnapshot& v) {
  util::write_record(out, v, util::JsonKeys::Snake);
}

void to_json(nlohmann::json& out, const BugReportContextSnapshot& v) {
  util::write_record(out, v, util::JsonKeys::Snake);
}

// Reads one row laid out as in kSessionColumns. Both the single-session lookup and the project's
// session list use it, so the two give identical snapshots.
Result<BugReportSessionSnapshot> row_to_session_snapshot(const Statement& row) {
  BugReportSessionSnapshot s;
  auto id = required_text(row, 0);
  if (!id) return fail(id.error());
  s.id = sanitize_text(*id);
  s.title = sanitize_optional_string(row.column_optional_text(1));
  s.preview = sanitize_optional_string(row.column_optional_text(2));
  s.project_id = sanitize_optional_string(row.column_optional_text(3));
  s.project_name = sanitize_optional_string(row.column_optional_text(4));
  s.project_path = sanitize_optional_string(row.column_optional_text(5));
  auto kind = required_text(row, 6);
  if (!kind) return fail(kind.error());
  s.adapter_kind = sanitize_text(*kind);
  s.adapter_session_id = sanitize_optional_string(row.column_optional_text(7));
  s.workflow_id = sanitize_optional_string(row.column_optional_text(8));
  // A NULL count is reported as an error, not passed off as zero messages.
  if (row.column_is_null(9)) return fail(OrvaneError::storage(0, "column message_count is NULL"));
  s.message_count = row.column_int64(9);
  auto updated = required_text(row, 10);
  if (!updated) return fail(updated.error());
  s.updated_at = std::move(*updated);
  return s;
}

// The owner and selection are taken by value, so they live in the coroutine's own frame across its
// suspensions. The pool is held by reference and must outlive the task.
runtime::Task<Result<std::optional<BugReportContextSnapshot>>> build_manual_context_snapshot(
    storage::read_pool::ReadPool& pool, std::optional<std::string> owner, BugReportContextSelection selection) {
  if (!selection.include_logs) co_return std::optional<BugReportContextSnapshot>{};
  auto project_id = clean_optional_id(selection.project_id);
  auto session_id = clean_optional_id(selection.session_id);
  // Tested after cleaning, since an id that was given can still come out as no id.
  if (!project_id && !session_id) co_return std::optional<BugReportContextSnapshot>{};
  // Result needs a value before the block can assign it. This error is never returned: the block
  // either replaces it or leaves the coroutine.
  Result<BugReportContextSnapshot> context = fail(OrvaneError::internal("context not built"));
  {
    // The lease ends with this block, before load_history turns to the same pool. Holding it
    // longer would keep one connection occupied while waiting for work on another.
    auto lease = co_await pool.acquire();
    if (!lease) co_return fail(lease.error());
    context = build_context(lease->connection(), owner, project_id, session_id, selection.include_logs);
  }
  if (!context) co_return fail(context.error());
  // Messages belong to a chosen session; a selection with just a project leaves recent_messages
  // empty. build_context has already confirmed that the session exists for this owner.
  if (session_id) {
    auto history = co_await chat::message::load_history(pool, *session_id, owner, kContextMessages);
    if (!history) co_return fail(history.error());
    for (const auto& message : *history) context->recent_messages.push_back(message_snapshot(message));
  }
  // Must come after the messages are added, because their number is part of the test.
  mark_truncated(*context);
  co_return std::optional<BugReportContextSnapshot>(std::move(*context));
}

}  // namespace orvane::bug_report

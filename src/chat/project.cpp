/*
 * Stores chat projects, each a named folder with an owner, and reads them back as records. Reads
 * go through the storage pool and see active rows only, while writes are handed to the storage
 * writer as lists of statements that run as one transaction. The same owner condition guards both
 * sides, so a project of another owner looks the same as one that does not exist. Deleting only
 * marks the row, which is why adding the same folder later can bring it back.
 */
#include "chat/project.hpp"

#include <nlohmann/json.hpp>

#include "chat/session.hpp"
#include "chat/text.hpp"
#include "chat/write_reply.hpp"
#include "storage/engine.hpp"
#include "storage/query.hpp"
#include "util/json_record.hpp"
#include "util/json_write.hpp"
#include "util/uuid.hpp"

namespace orvane::chat::project {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace wa = storage::write_actor;

// Takes the owner twice, so each caller binds it two times in a row. With a null owner the first
// half matches rows that have none, and the second is never true because SQL's = does not match
// NULL; with owner "u1" the first half is false and the second compares.
constexpr std::string_view kOwnerClause = "((? IS NULL AND owner_user_id IS NULL) OR owner_user_id = ?)";

// The column order is the one row_to_project reads by position, so both change together. The
// owner's two placeholders come before any in the condition, which fixes the order of the
// parameters: owner, owner, then the condition's value.
std::string select_active(std::string_view condition, std::string_view tail = "") {
  return "SELECT id, name, root_path, created_at, updated_at, last_opened_at FROM chat_projects "
         "WHERE status = 'active' AND " +
         std::string(kOwnerClause) + std::string(condition) + std::string(tail);
}

// No matching row is a success holding an empty optional; only a failed query is an error. The
// storage engine is held by reference across the suspension, so it must outlive the task.
runtime::Task<Result<std::optional<ChatProject>>> first_project(storage::StorageEngine& storage, std::string sql,
                                                                std::vector<json> params) {
  auto rows = co_await storage::query_rows(storage.pool(), sql, std::move(params), row_to_project);
  if (!rows) co_return fail(std::move(rows.error()));
  if (rows->empty()) co_return std::optional<ChatProject>{};
  co_return std::optional<ChatProject>(std::move(rows->front()));
}

// An UPDATE that matches no row still counts as success here, which upsert_project and
// touch_project rely on.
runtime::Task<Result<void>> transaction(storage::StorageEngine& storage, std::vector<wa::Statement> statements) {
  co_return co_await write_and_wait(storage.writer(), [&](wa::Done reply) {
    return wa::ExecTransaction{.statements = std::move(statements), .reply = std::move(reply)};
  });
}

// The same where the statement at `project_statement` must change the
// project's row: a project that is not there (or not the owner's) changes
// nothing and fails.
runtime::Task<Result<void>> project_transaction(storage::StorageEngine& storage, std::vector<wa::Statement> statements,
                                                std::size_t project_statement) {
  // The index counts from zero: rename_project passes 0 for its single statement, delete_project 1
  // for its second.
  auto done = co_await write_and_wait(storage.writer(), [&](wa::Done reply) {
    return wa::ExecTransactionChecked{
        .statements = std::move(statements), .expect_changes = {project_statement}, .reply = std::move(reply)};
  });
  // The check's own failure is the only validation error of a transaction.
  if (!done && done.error().kind() == OrvaneError::Kind::Validation)
    co_return fail(OrvaneError::invalid_input("项目不存在"));
  co_return done;
}

}  // namespace

// Lists the fields that write_record can see; a field added to the struct must be added here too
// to reach the JSON.
BOOST_DESCRIBE_STRUCT(ChatProject, (), (id, name, root_path, created_at, updated_at, last_opened_at))

void to_json(ordered_json& j, const ChatProject& p) { util::write_record(j, p, util::JsonKeys::Snake); }

ChatProject row_to_project(storage::sqlite::Statement& row) {
  ChatProject p;
  p.id = row.column_text(0);
  p.name = row.column_text(1);
  p.root_path = row.column_text(2);
  p.created_at = session::parse_sqlite_datetime(row.column_text(3));
  p.updated_at = session::parse_sqlite_datetime(row.column_text(4));
  // A NULL column leaves the field unset, and the listing then falls back to updated_at.
  if (auto opened = row.column_optional_text(5)) p.last_opened_at = session::parse_sqlite_datetime(*opened);
  return p;
}

runtime::Task<Result<std::optional<ChatProject>>> get_project(storage::StorageEngine& storage, Owner owner,
                                                              std::string id) {
  std::vector<json> params{util::or_null(owner), util::or_null(owner), id};
  co_return co_await first_project(storage, select_active(" AND id = ?"), std::move(params));
}

runtime::Task<Result<std::optional<ChatProject>>> find_project_by_path(storage::StorageEngine& storage, Owner owner,
                                                                       std::string root_path) {
  std::vector<json> params{util::or_null(owner), util::or_null(owner), root_path};
  co_return co_await first_project(storage, select_active(" AND root_path = ?", " LIMIT 1"), std::move(params));
}

runtime::Task<Result<std::vector<ChatProject>>> list_projects(storage::StorageEngine& storage, Owner owner) {
  std::vector<json> params{util::or_null(owner), util::or_null(owner)};
  // A project never opened sorts by its last update, and equal times fall back to the name.
  auto sql = select_active("", " ORDER BY COALESCE(last_opened_at, updated_at) DESC, name ASC LIMIT " +
                                   std::to_string(kListLimit));
  co_return co_await storage::query_rows(storage.pool(), sql, std::move(params), row_to_project);
}

runtime::Task<Result<ChatProject>> upsert_project(storage::StorageEngine& storage, Owner owner, std::string name,
                                                  std::string root_path) {
  // The unique index covers deleted rows too: the update touches (and, when it
  // was deleted, reactivates) the row of this folder, and the insert only adds
  // one when there is none, so an add never fails on the index.
  std::vector<wa::Statement> statements;
  // The name is not among the updated columns, so adding a known folder again under another name
  // keeps the stored name and id.
  statements.emplace_back("UPDATE chat_projects SET status = 'active', updated_at = datetime('now'), "
                          "last_opened_at = datetime('now') WHERE root_path = ? AND " +
                              std::string(kOwnerClause),
                          std::vector<json>{root_path, util::or_null(owner), util::or_null(owner)});
  statements.emplace_back("INSERT OR IGNORE INTO chat_projects (id, owner_user_id, name, root_path, status, created_at, "
                          "updated_at, last_opened_at) VALUES (?, ?, ?, ?, 'active', datetime('now'), "
                          "datetime('now'), datetime('now'))",
                          std::vector<json>{util::new_uuid_v4(), util::or_null(owner), name, root_path});
  if (auto written = co_await transaction(storage, std::move(statements)); !written)
    co_return fail(std::move(written.error()));
  // Reads the row back because the id made above is used only if the INSERT added a row; for a
  // known folder the caller must get the id already stored.
  auto found = co_await find_project_by_path(storage, owner, root_path);
  if (!found) co_return fail(std::move(found.error()));
  if (!*found) co_return fail(OrvaneError::other("项目写入后读取失败"));
  co_return std::move(**found);
}

// An unknown id, or one of another owner, changes nothing and is not reported, unlike in
// rename_project.
runtime::Task<Result<void>> touch_project(storage::StorageEngine& storage, Owner owner, std::string id) {
  std::vector<wa::Statement> statements;
  statements.emplace_back("UPDATE chat_projects SET updated_at = datetime('now'), last_opened_at = datetime('now') "
                          "WHERE id = ? AND " + std::string(kOwnerClause),
                          std::vector<json>{id, util::or_null(owner), util::or_null(owner)});
  co_return co_await transaction(storage, std::move(statements));
}

runtime::Task<Result<void>> rename_project(storage::StorageEngine& storage, Owner owner, std::string id,
                                          std::string name) {
  auto trimmed = chat::trim(name);
  // A name that trims to nothing is refused before any write is queued.
  if (trimmed.empty()) co_return fail(OrvaneError::invalid_input("项目名不能为空"));
  std::vector<wa::Statement> statements;
  statements.emplace_back("UPDATE chat_projects SET name = ?, updated_at = datetime('now') WHERE id = ? AND " +
                              std::string(kOwnerClause),
                          std::vector<json>{std::string(trimmed), id, util::or_null(owner), util::or_null(owner)});
  co_return co_await project_transaction(storage, std::move(statements), 0);
}

runtime::Task<Result<void>> delete_project(storage::StorageEngine& storage, Owner owner, std::string id) {
  std::vector<wa::Statement> statements;
  // Sessions outlive their project: they are detached, not removed. Both statements share one
  // transaction, so a failed check on the project leaves the sessions attached as well.
  statements.emplace_back("UPDATE chat_sessions SET project_id = NULL, updated_at = datetime('now') WHERE project_id = ? "
                          "AND " + std::string(kOwnerClause),
                          std::vector<json>{id, util::or_null(owner), util::or_null(owner)});
  statements.emplace_back("UPDATE chat_projects SET status = 'deleted', updated_at = datetime('now') WHERE id = ? AND " +
                              std::string(kOwnerClause),
                          std::vector<json>{id, util::or_null(owner), util::or_null(owner)});
  // The check is on the second statement because a project without sessions rightly changes no row
  // in the first.
  co_return co_await project_transaction(storage, std::move(statements), 1);
}

}  // namespace orvane::chat::project

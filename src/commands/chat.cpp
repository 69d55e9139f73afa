/*
 * Runs the page's commands on stored chat sessions, their history and message ratings, and maps
 * store errors to client faults. Each handler calls services() first for the storage engine and
 * the current owner, then reads its arguments, and passes the owner on so that statements touch
 * only that owner's rows. Reads go through the storage pool and changes through the writer. Lists
 * share list_answer, archive and restore share status_change, and most write outcomes pass through
 * write_result. Rating a message looks the message up first, then writes, then records an audit
 * entry.
 */
#include "commands/chat.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "chat/message/history.hpp"
#include "chat/session.hpp"
#include "chat/text.hpp"
#include "chat/title.hpp"
#include "chat/write_reply.hpp"
#include "commands/command_names.hpp"
#include "config/config_service.hpp"
#include "ipc/fault_answer.hpp"
#include "storage/engine.hpp"
#include "workbench/db.hpp"

namespace orvane::commands::chat {

namespace {

using config::ConfigService;
using nlohmann::json;
using storage::StorageEngine;
namespace session = orvane::chat::session;
namespace message = orvane::chat::message;
namespace wa = storage::write_actor;

// The owner is bound twice because "owner_user_id = NULL" is never true in SQL. With no owner, the
// first arm matches rows that have none; with owner "u1", the first arm is false and the second
// matches only the rows of "u1". The parameters are title, id, owner, owner.
constexpr std::string_view kRenameSql =
    "UPDATE chat_sessions\n"
    "SET title = ?, updated_at = datetime('now')\n"
    "WHERE id = ?\n"
    "AND ((? IS NULL AND owner_user_id IS NULL) OR owner_user_id = ?)";
// Only the status and updated_at are written, so the row stays and kRestoreSql can make it active
// again. Both statements take the same three parameters, id, owner, owner, which lets
// status_change run either one.
constexpr std::string_view kArchiveSql =
    "UPDATE chat_sessions\n"
    "SET status = 'archived', updated_at = datetime('now')\n"
    "WHERE id = ?\n"
    "AND ((? IS NULL AND owner_user_id IS NULL) OR owner_user_id = ?)";
constexpr std::string_view kRestoreSql =
    "UPDATE chat_sessions\n"
    "SET status = 'active', updated_at = datetime('now')\n"
    "WHERE id = ?\n"
    "AND ((? IS NULL AND owner_user_id IS NULL) OR owner_user_id = ?)";

// An unknown id, a message whose role isn't assistant and a message in another owner's session all
// give no row, so the caller can't tell these cases apart.
constexpr std::string_view kFeedbackLookupSql =
    "SELECT m.id, m.session_id\n"
    "           FROM chat_messages m\n"
    "           JOIN chat_sessions s ON s.id = m.session_id\n"
    "          WHERE m.id = ?\n"
    "            AND m.role = 'assistant'\n"
    "            AND ((? IS NULL AND s.owner_user_id IS NULL) OR s.owner_user_id = ?)";
// The writes repeat the owner and role check, so a message that changed hands
// between the look-up and the write is never touched.
constexpr std::string_view kFeedbackUpsertSql =
    "INSERT INTO chat_message_feedback (message_id, session_id, rating, surface, created_at, updated_at)\n"
    "SELECT m.id, m.session_id, ?, 'desktop', datetime('now'), datetime('now')\n"
    "  FROM chat_messages m\n"
    "  JOIN chat_sessions s ON s.id = m.session_id\n"
    " WHERE m.id = ?\n"
    "   AND m.role = 'assistant'\n"
    "   AND ((? IS NULL AND s.owner_user_id IS NULL) OR s.owner_user_id = ?)\n"
    "ON CONFLICT(message_id) DO UPDATE SET\n"
    "  rating = excluded.rating,\n"
    "  surface = excluded.surface,\n"
    "  updated_at = datetime('now')";
// A message without a rating matches no feedback row, so clearing it deletes nothing.
constexpr std::string_view kFeedbackDeleteSql =
    "DELETE FROM chat_message_feedback\n"
    " WHERE message_id IN (\n"
    "   SELECT m.id FROM chat_messages m\n"
    "     JOIN chat_sessions s ON s.id = m.session_id\n"
    "    WHERE m.id = ?\n"
    "      AND m.role = 'assistant'\n"
    "      AND ((? IS NULL AND s.owner_user_id IS NULL) OR s.owner_user_id = ?))";

// An absent owner has to become an explicit null: the "? IS NULL" tests rely on it, and leaving it
// out would shift the parameters after it.
json owner_json(const session::Owner& owner) { return owner ? json(*owner) : json(nullptr); }

// Lives in the handler's coroutine frame: the shared pointer keeps the engine alive across each
// co_await, and the owner is a copy, so a settings change during the wait doesn't alter whose rows
// the command touches.
struct Services {
  std::shared_ptr<StorageEngine> storage;
  session::Owner owner;
};

// The two services every command here takes, in the table's order.
std::expected<Services, Answer> services(const Invocation& inv) {
  auto s = inv.services<StorageEngine, ConfigService>("storage", "config");
  if (!s) return std::unexpected(std::move(s.error()));
  auto& [storage, config] = *s;
  return Services{storage, config->get().user_id};
}

// Also used for titles refused before any write, so that they get their fault code from
// chat_write_fault just as a store error does.
Answer write_result(Result<void> result, std::string_view operation) {
  if (!result) return ipc::fault_answer(chat_write_fault(std::move(result.error()), operation));
  return Answer::resolve();
}

runtime::Task<Answer> chat_create_session(Invocation inv) {
  auto s = services(inv);
  if (!s) co_return s.error();
  // There are two levels here: the outer result fails when the argument can't be read, while the
  // inner optional is empty when no title was given. A session without a title is allowed and
  // skips the check below.
  auto title = inv.opt_arg<std::string>("title");
  if (!title) co_return title.error();
  if (*title) {
    auto checked = orvane::chat::checked_title(**title);
    if (!checked) co_return write_result(fail(std::move(checked.error())), "chat.session.create");
    *title = std::move(*checked);
  }
  session::NewSession fields{.adapter_kind = "agent", .owner = s->owner, .title = *title};
  auto created = co_await session::create_session_with_project(s->storage->writer(), std::move(fields));
  if (!created) co_return ipc::fault_answer(chat_write_fault(std::move(created.error()), "chat.session.create"));
  co_return Answer::resolve(ipc::AnswerJson(*created));
}

// The operation name is the only thing that differs between the two list commands; it tells the
// page which one failed.
Answer list_answer(Result<std::vector<session::ChatSession>> listed, std::string_view operation) {
  if (!listed) return ipc::fault_answer(chat_read_fault(std::move(listed.error()), operation));
  ipc::AnswerJson out = ipc::AnswerJson::array();
  for (const auto& item : *listed) out.push_back(item);
  return Answer::resolve(std::move(out));
}

runtime::Task<Answer> chat_list_sessions(Invocation inv) {
  auto s = services(inv);
  if (!s) co_return s.error();
  auto listed = co_await session::list_sessions(s->storage->pool(), s->owner);
  co_return list_answer(std::move(listed), "chat.session.list");
}

runtime::Task<Answer> chat_list_archived_sessions(Invocation inv) {
  auto s = services(inv);
  if (!s) co_return s.error();
  auto listed = co_await session::list_sessions_by_status(s->storage->pool(), "archived", s->owner);
  co_return list_answer(std::move(listed), "chat.session.list_archived");
}

runtime::Task<Answer> chat_rename_session(Invocation inv) {
  auto s = services(inv);
  if (!s) co_return s.error();
  auto a = inv.args<std::string, std::string>("sessionId", "title");
  if (!a) co_return std::move(a.error());
  auto& [id, title] = *a;
  auto checked = orvane::chat::checked_title(title);
  if (!checked) co_return write_result(fail(std::move(checked.error())), "chat.session.rename");
  // The order must follow the placeholders of kRenameSql: title, id, then the owner twice. The
  // checked title is bound, not the raw argument.
  std::vector<json> params = {*checked, id, owner_json(s->owner), owner_json(s->owner)};
  auto updated = co_await session::exec_owner_scoped_update(s->storage->writer(), std::string(kRenameSql), std::move(params));
  co_return write_result(std::move(updated), "chat.session.rename");
}

// sql and operation are views that are still read after a suspension, so callers must pass text
// that outlives the coroutine. The archive and restore handlers pass constants and literals.
runtime::Task<Answer> status_change(Invocation inv, std::string_view sql, std::string_view operation) {
  auto s = services(inv);
  if (!s) co_return s.error();
  auto id = inv.arg<std::string>("sessionId");
  if (!id) co_return id.error();
  auto updated = co_await session::exec_owner_scoped_update(s->storage->writer(), std::string(sql),
                                                            session::owner_scoped_params(*id, s->owner));
  co_return write_result(std::move(updated), operation);
}

runtime::Task<Answer> chat_archive_session(Invocation inv) {
  co_return co_await status_change(std::move(inv), kArchiveSql, "chat.session.archive");
}

runtime::Task<Answer> chat_restore_session(Invocation inv) {
  co_return co_await status_change(std::move(inv), kRestoreSql, "chat.session.restore");
}

runtime::Task<Answer> chat_load_history(Invocation inv) {
  auto s = services(inv);
  if (!s) co_return s.error();
  auto a = inv.args<std::string, std::uint32_t>("sessionId", "limit");
  if (!a) co_return std::move(a.error());
  auto& [id, limit] = *a;
  // The page's limit is capped but not raised: 500 becomes 200, while 50 stays 50.
  auto loaded = co_await message::load_history(s->storage->pool(), id, s->owner, std::min(limit, kPageHistoryLimit));
  if (!loaded) co_return ipc::fault_answer(chat_read_fault(std::move(loaded.error()), "chat.history.load"));
  ipc::AnswerJson out = ipc::AnswerJson::array();
  for (auto& m : *loaded) out.push_back(std::move(m));
  co_return Answer::resolve(std::move(out));
}

runtime::Task<Answer> chat_set_message_feedback(Invocation inv) {
  auto s = services(inv);
  if (!s) co_return s.error();
  auto a = inv.args<std::string, std::optional<std::string>>("messageId", "rating");
  if (!a) co_return std::move(a.error());
  auto& [id, rating] = *a;
  // The engine is passed by reference, which holds because s stays in this frame until the awaited
  // call has finished.
  auto saved = co_await chat_set_message_feedback_impl(*s->storage, s->owner, id, rating);
  // Every cause gets the same fault: the page learns only that the save failed.
  if (!saved) co_return ipc::fault_answer(ipc::command_fault(DesktopErrorCode::Storage4103, "chat.feedback.save", "storage"));
  co_return Answer::resolve();
}

// Must name the same types and keys as services(), since every entry below uses this one string.
constexpr std::string_view kServices = "StorageEngine(storage),ConfigService(config)";

constexpr std::array kEntries = {
    ipc::task_command("chat_create_session", &chat_create_session, "title", kServices, false),
    ipc::task_command("chat_list_sessions", &chat_list_sessions, "", kServices, false),
    ipc::task_command("chat_list_archived_sessions", &chat_list_archived_sessions, "", kServices, false),
    ipc::task_command("chat_rename_session", &chat_rename_session, "sessionId,title", kServices, false),
    ipc::task_command("chat_archive_session", &chat_archive_session, "sessionId", kServices, false),
    ipc::task_command("chat_restore_session", &chat_restore_session, "sessionId", kServices, false),
    ipc::task_command("chat_load_history", &chat_load_history, "sessionId,limit", kServices, false),
    ipc::task_command("chat_set_message_feedback", &chat_set_message_feedback, "messageId,rating", kServices, false),
};

}  // namespace

std::span<const ipc::CommandEntry> entries() { return kEntries; }

// Uses the same code for every kind of error, unlike chat_write_fault, which sorts out validation
// errors first.
ClientFaultV1 chat_read_fault(OrvaneError error, std::string_view operation) {
  return ipc::command_fault(DesktopErrorCode::Storage4102, operation, error.diagnostic_category());
}

ClientFaultV1 chat_write_fault(OrvaneError error, std::string_view operation) {
  // Refused input is the user's to correct, not a failed save.
  if (error.kind() == OrvaneError::Kind::Validation)
    return ipc::command_fault(DesktopErrorCode::File4003, operation, "validation");
  return ipc::command_fault(DesktopErrorCode::Storage4103, operation, error.diagnostic_category());
}

// Normalizes the input, finds the message, writes or deletes the rating and then adds the audit
// entry. Each step returns on failure, so a refused rating or an unknown message changes nothing
// in the database.
runtime::Task<Result<void>> chat_set_message_feedback_impl(StorageEngine& storage, session::Owner owner,
                                                           std::string message_id, std::optional<std::string> rating) {
  std::string id(orvane::chat::trim(message_id));
  if (id.empty()) co_return fail(OrvaneError::invalid_input("messageId is empty"));
  // Left empty, this means "clear the rating". For example, " up " sets "up", a missing rating or
  // "  " clears, and "Up" is refused because the comparison is case-sensitive.
  std::optional<std::string> value;
  if (rating) {
    auto trimmed = orvane::chat::trim(*rating);
    if (!trimmed.empty()) {
      if (trimmed != "up" && trimmed != "down") co_return fail(OrvaneError::invalid_input("rating must be up or down"));
      value = std::string(trimmed);
    }
  }

  // Declared outside the block because the audit entry needs it later. The block ends the
  // statement and then gives the lease back before the write is awaited, so no pool connection is
  // held while waiting for the writer.
  std::string session_id;
  {
    auto lease = co_await storage.pool().acquire();
    if (!lease) co_return fail(std::move(lease.error()));
    auto stmt = lease->connection().prepare(kFeedbackLookupSql);
    if (!stmt) co_return fail(std::move(stmt.error()));
    std::vector<json> params = {id, owner_json(owner), owner_json(owner)};
    if (auto bound = stmt->bind_all_json(params); !bound) co_return fail(std::move(bound.error()));
    auto row = stmt->step();
    // A failed step and a step without a row are separate results: the first passes on the
    // database error, the second means that no message matched.
    if (!row) co_return fail(std::move(row.error()));
    if (!*row) co_return fail(OrvaneError::validation("message not found"));
    // Both values are copied into strings here because the statement is gone after this block.
    id = stmt->column_text(0);
    session_id = stmt->column_text(1);
  }

  Result<void> written;
  // Rating the same message again replaces the earlier rating: the conflict on message_id updates
  // rating, surface and updated_at, while created_at keeps its first value.
  if (value) {
    written = co_await orvane::chat::write_and_wait(storage.writer(), [&](wa::Done reply) {
      std::vector<wa::Statement> statements;
      // The rating comes first because its placeholder stands in the SELECT list, ahead of the id
      // and the two owner placeholders in the WHERE clause.
      statements.emplace_back(std::string(kFeedbackUpsertSql), std::vector<json>{*value, id, owner_json(owner), owner_json(owner)});
      return wa::ExecTransactionChecked{.statements = std::move(statements), .expect_changes = {0}, .reply = std::move(reply)};
    });
  } else {
    written = co_await orvane::chat::write_and_wait(storage.writer(), [&](wa::Done reply) {
      return wa::ExecRawWithParams{.sql = std::string(kFeedbackDeleteSql),
                                   .params = {id, owner_json(owner), owner_json(owner)},
                                   .reply = std::move(reply)};
    });
  }
  if (!written) co_return fail(std::move(written.error()));

  // A null rating in the audit entry marks a cleared rating. The entry is written last, so it is
  // reached only after the rating write has succeeded.
  json detail = {{"message_id", id}, {"session_id", session_id}, {"rating", value ? json(*value) : json(nullptr)}};
  auto audited = co_await workbench::write_audit(storage.writer(), "chat.message_feedback", std::move(detail));
  if (!audited) co_return fail(OrvaneError::other(std::move(audited.error())));
  co_return Result<void>{};
}

}  // namespace orvane::commands::chat

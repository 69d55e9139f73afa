/*
 * Moves project-bound chat sessions through the status column of chat_sessions.
 * prepare_project_session creates a row and marks it prepared, and claim_prepared_session turns
 * such a row to claimed with one conditional UPDATE; create_project_session makes an ordinary
 * session with no claim step. Both creating functions first call require_project, so the owner's
 * lookup must return the project before a session is bound to it. Writes go to the storage's write
 * actor, while the listing reads from the pool.
 */
#include "project_context/project_session.hpp"

#include <nlohmann/json.hpp>

#include "chat/text.hpp"
#include "storage/engine.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames in this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvane::project_context::project_session {

namespace {

namespace wa = storage::write_actor;
using nlohmann::json;
using chat::project::Owner;

constexpr std::string_view kAdapterKind = "agent";

// A missing owner becomes null. In SQL `owner_user_id = NULL` is never true, so the queries test
// `? IS NULL` separately and need this value twice for each owner check.
json owner_json(const Owner& owner) { return owner ? json(*owner) : json(nullptr); }

// Both the session and its project must be fresh, prepared, active and the owner's.
constexpr std::string_view kClaimSql =
    "UPDATE chat_sessions SET status = 'claimed', updated_at = datetime('now') "
    "WHERE id = ? AND status = 'prepared' AND updated_at > datetime('now', ?) "
    "AND ((? IS NULL AND owner_user_id IS NULL) OR owner_user_id = ?) "
    "AND EXISTS (SELECT 1 FROM chat_projects p WHERE p.id = chat_sessions.project_id AND p.status = 'active' "
    "AND ((? IS NULL AND p.owner_user_id IS NULL) OR p.owner_user_id = ?))";

}  // namespace

runtime::Task<Answer<chat::project::ChatProject>> require_project(storage::StorageEngine& storage, Owner owner,
                                                                  std::string project_id) {
  // The answer has two layers: the outer one fails when the lookup itself failed, the inner one is
  // empty when the owner has no such project.
  auto found = co_await chat::project::get_project(storage, std::move(owner), std::move(project_id));
  if (!found) co_return std::unexpected(found.error().display());
  if (!*found) co_return std::unexpected(OrvaneError::invalid_input("项目不存在").display());
  co_return std::move(**found);
}

runtime::Task<Answer<ClaimedSessionWorkspaceLease>> prepare_project_session(storage::StorageEngine& storage,
                                                                            Owner owner, std::string project_id) {
  auto project = co_await require_project(storage, owner, project_id);
  if (!project) co_return std::unexpected(std::move(project.error()));
  chat::session::NewSession fields{.adapter_kind = std::string(kAdapterKind), .owner = owner, .project_id = project->id};
  auto created = co_await chat::session::create_session_with_project(storage.writer(), std::move(fields));
  if (!created) co_return std::unexpected(created.error().display());
  // The new session becomes claimable only through this second write, which also sets updated_at,
  // the time from which claim_prepared_session measures its age.
  if (auto marked = co_await session_workspace::mark_session_status(storage, created->id, "prepared"); !marked)
    co_return std::unexpected(std::move(marked.error()));
  co_return ClaimedSessionWorkspaceLease{created->id, std::move(*project)};
}

// Check and change are one statement, so of two callers claiming the same session the first moves
// it out of "prepared" and the second matches no row. That gives false, not an error, and false
// does not tell which condition failed.
runtime::Task<Result<bool>> claim_prepared_session(storage::StorageEngine& storage, Owner owner,
                                                   std::string session_id) {
  auto reply = wa::Reply<std::uint64_t>::create();
  // The parameters follow the placeholders: the id, the age limit, then the owner twice for the
  // session and twice for its project. With a lifetime of 1800 s the limit is "-1800 seconds", so
  // a session last updated 30 minutes ago is already too old.
  wa::WriteOp op = wa::ExecRawWithParamsCount{
      .sql = std::string(kClaimSql),
      .params = {std::string(chat::trim(session_id)),
                 "-" + std::to_string(session_workspace::kLeaseLifetimeSeconds) + " seconds", owner_json(owner),
                 owner_json(owner), owner_json(owner), owner_json(owner)},
      .reply = std::move(reply.first)};
  if (auto sent = co_await storage.writer().send(std::move(op)); !sent) co_return fail(std::move(sent.error()));
  auto answer = co_await reply.second.receive();
  // No answer at all means the reply was dropped without a result; an answer holding an error
  // means the statement itself failed.
  if (!answer) co_return fail(chat::session::reply_dropped());
  if (!*answer) co_return fail(std::move(answer->error()));
  co_return **answer == 1;
}

runtime::Task<Answer<std::string>> create_project_session(storage::StorageEngine& storage, Owner owner,
                                                          std::string project_id, std::optional<std::string> title,
                                                          std::optional<std::string> adapter_kind) {
  auto project = co_await require_project(storage, owner, project_id);
  if (!project) co_return std::unexpected(std::move(project.error()));
  // Leaving the adapter kind out is accepted and means "agent"; any other value is refused before
  // a session is created.
  if (adapter_kind && *adapter_kind != kAdapterKind)
    co_return std::unexpected(OrvaneError::invalid_input("未知项目会话适配器").display());
  chat::session::NewSession fields{
      .adapter_kind = std::string(kAdapterKind), .owner = owner, .title = std::move(title), .project_id = project_id};
  auto created = co_await chat::session::create_session_with_project(storage.writer(), std::move(fields));
  if (!created) co_return std::unexpected(created.error().display());
  co_return std::move(created->id);
}

runtime::Task<Answer<std::vector<chat::session::ChatSession>>> list_project_sessions(storage::StorageEngine& storage,
                                                                                     Owner owner,
                                                                                     std::string project_id) {
  // Only "active" sessions are asked for, so prepared and claimed ones do not appear in the list.
  auto listed = co_await chat::session::list_sessions_by_status_and_project(storage.pool(), "active", std::move(owner),
                                                                            std::move(project_id));
  if (!listed) co_return std::unexpected(listed.error().display());
  co_return std::move(*listed);
}

}  // namespace orvane::project_context::project_session

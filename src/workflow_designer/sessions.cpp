/*
 * Finds the chat session that belongs to a workflow, in two ways. One entry point returns a
 * session id and inserts a row when the owner has no active session for the workflow. The other
 * only reads: it tries the newest agent session in a real project, then the session the workflow
 * was created from, and answers null when neither fits. Its two session queries feed the same row
 * reader, so both must select the same columns in the same order.
 */
#include "workflow_designer/sessions.hpp"

#include <fmt/format.h>

#include "util/uuid.hpp"

namespace orvane::workflow_designer {

using workbench::Row;

// Reads columns by position. The session id is required, and a failure to read it fails the call;
// the three project columns may be NULL and then become JSON null, which happens for a session
// that has no project.
TextResult<Record> continue_session_from_row(const std::string& workflow_id, const Row& row) {
  auto session = row.text(0);
  if (!session) return text_error(std::move(session.error()));
  Record out;
  out["workflowId"] = workflow_id;
  out["sessionId"] = std::move(*session);
  out["projectId"] = opt_json(row.opt_text(1));
  out["projectName"] = opt_json(row.opt_text(2));
  out["projectPath"] = opt_json(row.opt_text(3));
  return out;
}

// An existing session is returned before the workflow itself is looked up, so the existence check
// guards only the insert. The title is used only for a new row; a reused session keeps its own.
runtime::Task<TextResult<std::string>> workflow_get_or_create_chat_session_impl(storage::StorageEngine& storage,
                                                                                Owner owner, std::string workflow_id,
                                                                                std::optional<std::string> title) {
  std::optional<std::string> existing;
  // There is no filter on adapter_kind, so an agent session linked to the workflow can be the one
  // returned.
  const std::string find_sql = fmt::format(
      "SELECT id FROM chat_sessions WHERE workflow_id = ? AND status = 'active' AND {} ORDER BY updated_at DESC "
      "LIMIT 1",
      kOwnerMatch);
  std::vector<Json> params{workflow_id, owner_param(owner), owner_param(owner)};
  auto found = co_await workbench::first_row(storage, find_sql, std::move(params), [&](const Row& row) {
    existing = row.opt_text(0);
    return TextResult<void>{};
  });
  if (!found) co_return text_error(std::move(found.error()));
  if (existing) co_return *existing;

  // This check is needed because draft_revision_of gives none both for a missing workflow and for
  // one without a draft revision.
  auto exists = co_await workflow_exists(storage, workflow_id);
  if (!exists) co_return text_error(std::move(exists.error()));
  if (!*exists) co_return text_error("工作流不存在");
  auto revision = co_await draft_revision_of(storage, workflow_id);
  if (!revision) co_return text_error(std::move(revision.error()));

  // Making the id here lets the call return it without reading the new row back.
  const std::string id = util::new_uuid_v4();
  std::vector<Json> insert{id, owner_param(owner), opt_json(title), workflow_id, opt_json(*revision)};
  auto inserted = co_await exec_write(storage,
                                      "INSERT INTO chat_sessions (id, owner_user_id, title, workflow_id, revision_id, "
                                      "created_at, updated_at, status) "
                                      "VALUES (?, ?, ?, ?, ?, datetime('now'), datetime('now'), 'active')",
                                      std::move(insert));
  if (!inserted) co_return text_error(std::move(inserted.error()));
  co_return id;
}

// The order of the two lookups is the preference: a session in a real folder wins over the origin
// session, even when the origin was updated later.
runtime::Task<TextResult<Record>> workflow_resolve_continue_session_impl(storage::StorageEngine& storage, Owner owner,
                                                                         std::string workflow_id) {
  // Starts as null and is replaced only when a row was read, so each path that finds nothing can
  // simply return it.
  Record answer(nullptr);
  auto take = [&](const Row& row) -> TextResult<void> {
    auto record = continue_session_from_row(workflow_id, row);
    if (!record) return text_error(std::move(record.error()));
    answer = std::move(*record);
    return {};
  };
  // Maintenance projects live under the workspaces folder: never a real folder.
  const std::string agent_sql = fmt::format(
      "SELECT s.id, s.project_id, p.name, p.root_path FROM chat_sessions s JOIN chat_projects p ON p.id = s.project_id "
      "WHERE s.workflow_id = ? AND s.adapter_kind = 'agent' AND s.status = 'active' "
      "AND p.root_path NOT LIKE '%/workflow-workspaces/%' AND {} ORDER BY s.updated_at DESC LIMIT 1",
      "((? IS NULL AND s.owner_user_id IS NULL) OR s.owner_user_id = ?)");
  // The inner join drops sessions without a project, and the path filter drops a root such as
  // "/data/workflow-workspaces/w1" while "/home/u/reports" stays. The owner test is tied to the
  // session's own column by its prefix.
  std::vector<Json> params{workflow_id, owner_param(owner), owner_param(owner)};
  auto agent = co_await workbench::first_row(storage, agent_sql, std::move(params), take);
  if (!agent) co_return text_error(std::move(agent.error()));
  if (*agent) co_return answer;

  std::optional<std::string> origin;
  std::vector<Json> origin_params{workflow_id};
  auto read = co_await workbench::first_row(storage, "SELECT created_from_chat_session_id FROM workflows WHERE id = ?",
                                            std::move(origin_params), [&](const Row& row) {
                                              origin = row.opt_text(0);
                                              return TextResult<void>{};
                                            });
  if (!read) co_return text_error(std::move(read.error()));
  // A missing workflow and one that was not created from a chat both end here, with null and no
  // error.
  if (!origin) co_return answer;

  const std::string origin_sql = fmt::format(
      "SELECT s.id, s.project_id, p.name, p.root_path FROM chat_sessions s LEFT JOIN chat_projects p "
      "ON p.id = s.project_id WHERE s.id = ? AND s.status = 'active' AND {} LIMIT 1",
      "((? IS NULL AND s.owner_user_id IS NULL) OR s.owner_user_id = ?)");
  // An origin session that is no longer active or has another owner matches no row, and the answer
  // stays null. The left join keeps an origin session that has no project.
  std::vector<Json> session_params{*origin, owner_param(owner), owner_param(owner)};
  auto session = co_await workbench::first_row(storage, origin_sql, std::move(session_params), take);
  if (!session) co_return text_error(std::move(session.error()));
  co_return answer;
}

}  // namespace orvane::workflow_designer

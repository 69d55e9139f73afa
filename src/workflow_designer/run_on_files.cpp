/*
 * Turns a workflow and a folder into a started agent run. Control comes in at
 * workflow_run_on_files_impl, which first has prepare_run_on_files read the workflow row, add the
 * folder as a project, pick the session and build the prompt. It then resolves a model route for
 * that session, binds the session to the route and starts the run. Each step needs an id or a
 * route from the one before, so the order is fixed, and the first failure ends the chain with its
 * text. Nothing here undoes the rows stored by earlier steps.
 */
#include "workflow_designer/run_on_files.hpp"

#include <fmt/format.h>

#include "agent_runtime/product/requests.hpp"
#include "agent_runtime/service.hpp"
#include "chat/session.hpp"
#include "chat/text.hpp"
#include "llm/provider/service.hpp"
#include "project_context/local_projects.hpp"
#include "storage/engine.hpp"
#include "util/uuid.hpp"

namespace orvane::workflow_designer {

namespace {

using workbench::Row;

// Holds the workflow's columns after the row callback has returned; the session title and the
// prompt are both made from it.
struct WorkflowText {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> draft_document;
};

}  // namespace

// The head constant has to stay first with the name right behind it, because runs are found by
// that beginning. A missing or blank description or draft adds no text, not even an empty line.
// With the name "A", the description "  x " and no draft, the result is the head, the name and its
// closing bracket, a line "x", and then the closing instruction.
std::string build_run_on_files_prompt(std::string_view name, const std::optional<std::string>& description,
                                      const std::optional<std::string>& draft_document) {
  std::string prompt = fmt::format("{}{}」。\n", kRunPromptHead, name);
  if (description) {
    auto trimmed = chat::trim(*description);
    if (!trimmed.empty()) fmt::format_to(std::back_inserter(prompt), "{}\n", trimmed);
  }
  if (draft_document) {
    auto trimmed = chat::trim(*draft_document);
    // The draft goes in as trimmed text and is not parsed, so its JSON reaches the prompt just as
    // it was stored.
    if (!trimmed.empty()) fmt::format_to(std::back_inserter(prompt), "\n工作流定义：\n```json\n{}\n```\n", trimmed);
  }
  prompt += "像真实员工一样：先查看目录里的实际文件、理解这个工作流要做的事，然后把它完整地干通并产出结果。";
  return prompt;
}

// Looks for a session before making one. A session is reused only when workflow, project, owner,
// agent adapter and active status all match, and the most recently updated one wins. A new session
// takes two writes: the creation with its project, then the update that links it to the workflow.
// The link matters for the next call, since the lookup filters on workflow_id.
runtime::Task<TextResult<std::string>> get_or_create_run_on_files_session(storage::StorageEngine& storage, Owner owner,
                                                                          std::string workflow_id,
                                                                          std::string project_id,
                                                                          std::string workflow_name) {
  std::optional<std::string> existing;
  const std::string find_sql = fmt::format(
      "SELECT id FROM chat_sessions WHERE workflow_id = ? AND project_id = ? AND adapter_kind = 'agent' "
      "AND status = 'active' AND {} ORDER BY updated_at DESC LIMIT 1",
      kOwnerMatch);
  // The owner is bound twice because the owner condition has two placeholders. With no owner both
  // are NULL, and only rows whose owner_user_id is NULL match, as an SQL comparison with NULL is
  // never true.
  std::vector<Json> params{workflow_id, project_id, owner_param(owner), owner_param(owner)};
  auto found = co_await workbench::first_row(storage, find_sql, std::move(params), [&](const Row& row) {
    existing = row.opt_text(0);
    return TextResult<void>{};
  });
  if (!found) co_return text_error(std::move(found.error()));
  if (existing) co_return *existing;

  // Read only when a session has to be made: a reused session returned above keeps the revision it
  // was linked to earlier.
  auto revision = co_await draft_revision_of(storage, workflow_id);
  if (!revision) co_return text_error(std::move(revision.error()));

  chat::session::NewSession fields;
  fields.adapter_kind = "agent";
  fields.owner = owner;
  fields.title = "运行 " + workflow_name;
  fields.project_id = project_id;
  auto created = co_await chat::session::create_session_with_project(storage.writer(), std::move(fields));
  if (!created) co_return text_error(map_err(created.error()));
  // The values follow the placeholders: workflow, revision, then the session to update. A workflow
  // without a draft revision stores NULL.
  std::vector<Json> link{Json(workflow_id), opt_json(*revision), Json(created->id)};
  auto linked = co_await exec_write(
      storage, "UPDATE chat_sessions SET workflow_id = ?, revision_id = ?, updated_at = datetime('now') WHERE id = ?",
      std::move(link));
  if (!linked) co_return text_error(std::move(linked.error()));
  co_return created->id;
}

// Checks come before writes: a blank folder or an unknown workflow ends the call before a project
// or session is stored.
runtime::Task<TextResult<PreparedRunOnFiles>> prepare_run_on_files(storage::StorageEngine& storage,
                                                                   project_context::ProjectContextManager& projects,
                                                                   Owner owner, std::string workflow_id,
                                                                   std::string folder_path) {
  std::string folder(chat::trim(folder_path));
  if (folder.empty()) co_return text_error("未选择文件夹");

  WorkflowText workflow;
  std::vector<Json> params{workflow_id};
  auto found = co_await workbench::first_row(
      storage, "SELECT name, description, draft_document FROM workflows WHERE id = ?", std::move(params),
      [&](const Row& row) -> TextResult<void> {
        auto name = row.text(0);
        if (!name) return text_error(std::move(name.error()));
        // The name is required and a failure to read it fails the call, while a NULL description
        // or draft is carried on as none.
        workflow = {std::move(*name), row.opt_text(1), row.opt_text(2)};
        return {};
      });
  if (!found) co_return text_error(std::move(found.error()));
  // The lookup has two ways to come back without a workflow: an error when the query failed,
  // handled above, and false when no row has this id.
  if (!*found) co_return text_error("未找到 workflow: " + workflow_id);

  // A root this call admitted to the gate leaves it again when the row cannot be stored.
  auto project = co_await project_context::add_local_project(projects, storage, owner, folder);
  if (!project) co_return text_error(map_err(project.error().error));

  // The project id is used here while the project is still whole; the prepared value below takes
  // it over by move.
  auto session = co_await get_or_create_run_on_files_session(storage, owner, workflow_id, project->id, workflow.name);
  if (!session) co_return text_error(std::move(session.error()));
  PreparedRunOnFiles prepared{.workflow_id = workflow_id,
                              .project = std::move(*project),
                              .session_id = std::move(*session),
                              .prompt = build_run_on_files_prompt(workflow.name, workflow.description,
                                                                  workflow.draft_document)};
  co_return prepared;
}

runtime::Task<TextResult<Record>> workflow_run_on_files_impl(RunOnFilesServices services, std::string workflow_id,
                                                             std::string folder_path) {
  auto prepared =
      co_await prepare_run_on_files(services.storage, services.projects, services.owner, workflow_id, folder_path);
  if (!prepared) co_return text_error(std::move(prepared.error()));

  // The route is asked for by session id, so the session has to exist by now.
  std::optional<llm::provider::StringMap> metadata = llm::provider::StringMap{{"session_id", prepared->session_id}};
  auto route = co_await services.providers.resolve_route_for_metadata(std::move(metadata));
  if (!route) co_return text_error(map_err(route.error()));

  // Binding comes before the run, and both requests carry the same route and permission mode. A
  // change to one of them belongs in the other as well.
  agent_runtime::product::SessionBindRequest bind;
  bind.session_id = prepared->session_id;
  bind.model_route = *route;
  bind.permission_mode = services.permission_mode;
  bind.response_locale = "zh-CN";
  auto bound = co_await agent_runtime::service::AgentRuntimeService::bind_session(services.agent, std::move(bind));
  if (!bound) co_return text_error(map_err(bound.error()));

  agent_runtime::product::AgentRunRequest request;
  request.session_id = prepared->session_id;
  request.prompt = prepared->prompt;
  request.model_route = *route;
  request.permission_mode = services.permission_mode;
  // Fresh ids on each call keep the messages of a repeated run in the same session apart.
  request.client_user_message_id = util::new_uuid_v4();
  request.client_assistant_message_id = util::new_uuid_v4();
  auto summary = co_await services.agent->run(std::move(request));
  if (!summary) co_return text_error(map_err(summary.error()));

  // Record keeps insertion order, so the keys reach the page in the order they are set here.
  Record out;
  out["workflowId"] = workflow_id;
  out["projectId"] = prepared->project.id;
  out["projectName"] = prepared->project.name;
  out["projectPath"] = prepared->project.root_path;
  out["sessionId"] = prepared->session_id;
  out["executionId"] = summary->execution_id;
  co_return out;
}

}  // namespace orvane::workflow_designer

#include "commands/workflow_designer.hpp"

#include <array>

#include "agent_runtime/service.hpp"
#include "commands/workbench_answer.hpp"
#include "config/config_service.hpp"
#include "llm/provider/service.hpp"
#include "project_context/project_context_manager.hpp"
#include "workflow_designer/designer.hpp"
#include "workflow_designer/run_on_files.hpp"
#include "workflow_designer/sessions.hpp"

namespace orvane::commands::workflow_designer {

namespace {

using ipc::Answer;
using ipc::Invocation;
using workbench_answer::answer;
namespace wd = orvane::workflow_designer;

constexpr std::string_view kStorage = "StorageEngine(storage)";
constexpr std::string_view kStorageConfig = "StorageEngine(storage),ConfigService(config)";
constexpr std::string_view kRunServices =
    "StorageEngine(storage),ConfigService(config),ProjectContextManager(project_context),"
    "AgentRuntimeService(agent_runtime),LlmProviderService(providers)";

Answer answer_text(wd::TextResult<std::string> result) {
  if (!result) return Answer::reject(std::move(result.error()));
  return Answer::resolve(std::move(*result));
}

// The storage engine and the owner the settings give.
struct StoreOwner {
  std::shared_ptr<storage::StorageEngine> storage;
  wd::Owner owner;
  std::shared_ptr<config::ConfigService> config;
};

std::expected<StoreOwner, Answer> store_owner(const Invocation& inv) {
  auto storage = inv.service<storage::StorageEngine>("storage");
  if (!storage) return std::unexpected(storage.error());
  auto config = inv.service<config::ConfigService>("config");
  if (!config) return std::unexpected(config.error());
  return StoreOwner{*storage, wd::current_owner_user_id(**config), *config};
}

runtime::Task<Answer> workflow_save_draft(Invocation inv) {
  auto storage = inv.service<storage::StorageEngine>("storage");
  if (!storage) co_return storage.error();
  auto id = inv.arg<std::string>("workflowId");
  if (!id) co_return id.error();
  auto draft = inv.opt_arg<ipc::Json>("draftDocument");
  if (!draft) co_return draft.error();
  auto linked = inv.opt_arg<std::string>("linkedChatSessionId");
  if (!linked) co_return linked.error();
  ipc::Json document = draft->value_or(ipc::Json(nullptr));
  co_return answer(co_await wd::workflow_save_draft_impl(**storage, *id, std::move(document), *linked));
}

runtime::Task<Answer> workflow_rename(Invocation inv) {
  auto storage = inv.service<storage::StorageEngine>("storage");
  if (!storage) co_return storage.error();
  auto id = inv.arg<std::string>("workflowId");
  if (!id) co_return id.error();
  auto name = inv.arg<std::string>("name");
  if (!name) co_return name.error();
  co_return answer(co_await wd::workflow_rename(**storage, *id, *name));
}

runtime::Task<Answer> workflow_create_revision(Invocation inv) {
  auto storage = inv.service<storage::StorageEngine>("storage");
  if (!storage) co_return storage.error();
  auto id = inv.arg<std::string>("workflowId");
  if (!id) co_return id.error();
  auto note = inv.opt_arg<std::string>("note");
  if (!note) co_return note.error();
  auto source = inv.opt_arg<std::string>("sourceChatSessionId");
  if (!source) co_return source.error();
  co_return answer(co_await wd::workflow_create_revision_impl(**storage, *id, *note, *source));
}

// Publish and restore: the workflow and one of its revisions.
template <runtime::Task<wd::TextResult<void>> (*Impl)(storage::StorageEngine&, std::string, std::string)>
runtime::Task<Answer> revision_command(Invocation inv) {
  auto storage = inv.service<storage::StorageEngine>("storage");
  if (!storage) co_return storage.error();
  auto id = inv.arg<std::string>("workflowId");
  if (!id) co_return id.error();
  auto revision = inv.arg<std::string>("revisionId");
  if (!revision) co_return revision.error();
  co_return answer(co_await Impl(**storage, *id, *revision));
}

runtime::Task<Answer> workflow_delete(Invocation inv) {
  auto storage = inv.service<storage::StorageEngine>("storage");
  if (!storage) co_return storage.error();
  auto id = inv.arg<std::string>("workflowId");
  if (!id) co_return id.error();
  co_return answer(co_await wd::workflow_delete_impl(**storage, *id));
}

runtime::Task<Answer> workflow_create_template(Invocation inv) {
  auto s = store_owner(inv);
  if (!s) co_return s.error();
  auto name = inv.arg<std::string>("name");
  if (!name) co_return name.error();
  auto description = inv.opt_arg<std::string>("description");
  if (!description) co_return description.error();
  auto draft = inv.opt_arg<ipc::Json>("draftDocument");
  if (!draft) co_return draft.error();
  auto source = inv.opt_arg<std::string>("sourceChatSessionId");
  if (!source) co_return source.error();
  wd::TemplateRequest request{*name, *description, *draft, *source};
  co_return answer_text(co_await wd::workflow_create_template_impl(*s->storage, s->owner, std::move(request)));
}

runtime::Task<Answer> workflow_get_or_create_chat_session(Invocation inv) {
  auto s = store_owner(inv);
  if (!s) co_return s.error();
  auto id = inv.arg<std::string>("workflowId");
  if (!id) co_return id.error();
  auto title = inv.opt_arg<std::string>("title");
  if (!title) co_return title.error();
  co_return answer_text(co_await wd::workflow_get_or_create_chat_session_impl(*s->storage, s->owner, *id, *title));
}

runtime::Task<Answer> workflow_resolve_continue_session(Invocation inv) {
  auto s = store_owner(inv);
  if (!s) co_return s.error();
  auto id = inv.arg<std::string>("workflowId");
  if (!id) co_return id.error();
  co_return answer(co_await wd::workflow_resolve_continue_session_impl(*s->storage, s->owner, *id));
}

runtime::Task<Answer> workflow_run_on_files(Invocation inv) {
  auto s = store_owner(inv);
  if (!s) co_return s.error();
  auto projects = inv.service<project_context::ProjectContextManager>("project_context");
  if (!projects) co_return projects.error();
  auto agent = inv.service<agent_runtime::service::AgentRuntimeService>("agent_runtime");
  if (!agent) co_return agent.error();
  auto providers = inv.service<llm::provider::LlmProviderService>("providers");
  if (!providers) co_return providers.error();
  auto id = inv.arg<std::string>("workflowId");
  if (!id) co_return id.error();
  auto folder = inv.arg<ipc::PagePath>("folderPath");
  if (!folder) co_return folder.error();
  // The user's chosen mode, for the binding and the run alike.
  wd::RunOnFilesServices services{*s->storage, **projects, *agent, **providers, s->owner,
                                  s->config->get().agent_permission_mode};
  co_return answer(co_await wd::workflow_run_on_files_impl(std::move(services), *id, folder->text));
}

constexpr std::array kEntries = {
    ipc::task_command("workflow_save_draft", &workflow_save_draft, "workflowId,draftDocument,linkedChatSessionId",
                      kStorage, false),
    ipc::task_command("workflow_rename", &workflow_rename, "workflowId,name", kStorage, false),
    ipc::task_command("workflow_create_revision", &workflow_create_revision,
                      "workflowId,note,sourceChatSessionId", kStorage, false),
    ipc::task_command("workflow_publish_revision", &revision_command<&wd::workflow_publish_revision_impl>,
                      "workflowId,revisionId", kStorage, false),
    ipc::task_command("workflow_restore_revision", &revision_command<&wd::workflow_restore_revision_impl>,
                      "workflowId,revisionId", kStorage, false),
    ipc::task_command("workflow_delete", &workflow_delete, "workflowId", kStorage, false),
    ipc::task_command("workflow_create_template", &workflow_create_template,
                      "name,description,draftDocument,sourceChatSessionId", kStorageConfig, false),
    ipc::task_command("workflow_get_or_create_chat_session", &workflow_get_or_create_chat_session,
                      "workflowId,title", kStorageConfig, false),
    ipc::task_command("workflow_resolve_continue_session", &workflow_resolve_continue_session, "workflowId",
                      kStorageConfig, false),
    ipc::task_command("workflow_run_on_files", &workflow_run_on_files, "workflowId,folderPath", kRunServices, false),
};

}  // namespace

std::span<const ipc::CommandEntry> entries() { return kEntries; }

}  // namespace orvane::commands::workflow_designer

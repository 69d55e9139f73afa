/*
 * Puts ten page commands in front of the workflow designer's functions. A handler first resolves
 * its services, then reads its arguments, then awaits one designer call and turns the result into
 * an Answer; a failure in the first two steps ends the command before the designer is called.
 * Commands that act for an owner go through store_owner, which derives that owner from the
 * settings. The handlers share no state of their own; kEntries binds them to their command names
 * and entries() hands the table out.
 */
#include "commands/workflow_designer.hpp"

#include <array>

#include "agent_runtime/service.hpp"
#include "commands/command_names.hpp"
#include "commands/workbench_answer.hpp"
#include "config/config_service.hpp"
#include "llm/provider/service.hpp"
#include "project_context/project_context_manager.hpp"
#include "workflow_designer/designer.hpp"
#include "workflow_designer/run_on_files.hpp"
#include "workflow_designer/sessions.hpp"

namespace orvane::commands::workflow_designer {

namespace {

using workbench_answer::answer;
namespace wd = orvane::workflow_designer;

// The name in parentheses is the key under which the handlers look the service up, so these texts
// and the lookups have to change together.
constexpr std::string_view kStorage = "StorageEngine(storage)";
// For the handlers that start with store_owner, which asks for both.
constexpr std::string_view kStorageConfig = "StorageEngine(storage),ConfigService(config)";
// The two services of store_owner, then the three that workflow_run_on_files looks up itself.
constexpr std::string_view kRunServices =
    "StorageEngine(storage),ConfigService(config),ProjectContextManager(project_context),"
    "AgentRuntimeService(agent_runtime),LlmProviderService(providers)";

// The shared answer overloads take a record or an empty result; this one serves the designer calls
// that give a bare string. The error text is moved into the rejection unchanged.
Answer answer_text(wd::TextResult<std::string> result) {
  if (!result) return Answer::reject(std::move(result.error()));
  return Answer::resolve(std::move(*result));
}

// The storage engine and the owner the settings give.
struct StoreOwner {
  // Shared ownership: a handler keeps this struct in its coroutine frame, so the engine stays
  // alive while the designer call is suspended.
  std::shared_ptr<storage::StorageEngine> storage;
  wd::Owner owner;
  // Kept beside the owner because workflow_run_on_files also reads the permission mode from it.
  std::shared_ptr<config::ConfigService> config;
};

// Both services come from one lookup, so if it fails the caller gets a ready rejection to return
// as it is. The owner is worked out once per command, before the arguments are read.
std::expected<StoreOwner, Answer> store_owner(const Invocation& inv) {
  auto s = inv.services<storage::StorageEngine, config::ConfigService>("storage", "config");
  if (!s) return std::unexpected(std::move(s.error()));
  auto& [storage, config] = *s;
  return StoreOwner{storage, wd::current_owner_user_id(*config), config};
}

// The storage lookup comes before the arguments, so when both would fail the page is told about
// the service.
runtime::Task<Answer> workflow_save_draft(Invocation inv) {
  auto storage = inv.service<storage::StorageEngine>("storage");
  if (!storage) co_return storage.error();
  auto a = inv.args<std::string, std::optional<ipc::Json>, std::optional<std::string>>(
      "workflowId", "draftDocument", "linkedChatSessionId");
  if (!a) co_return std::move(a.error());
  auto& [id, draft, linked] = *a;
  // A missing draftDocument does not stop the command: JSON null takes its place, and what null
  // means is left to the designer call.
  ipc::Json document = draft.value_or(ipc::Json(nullptr));
  // The engine is passed by reference; the local pointer in this frame keeps it valid until the
  // awaited call has finished.
  co_return answer(co_await wd::workflow_save_draft_impl(**storage, id, std::move(document), linked));
}

// The name goes on as it was read; an empty one is not turned away here.
runtime::Task<Answer> workflow_rename(Invocation inv) {
  auto storage = inv.service<storage::StorageEngine>("storage");
  if (!storage) co_return storage.error();
  auto a = inv.args<std::string, std::string>("workflowId", "name");
  if (!a) co_return std::move(a.error());
  auto& [id, name] = *a;
  co_return answer(co_await wd::workflow_rename(**storage, id, name));
}

runtime::Task<Answer> workflow_create_revision(Invocation inv) {
  auto storage = inv.service<storage::StorageEngine>("storage");
  if (!storage) co_return storage.error();
  auto a = inv.args<std::string, std::optional<std::string>, std::optional<std::string>>("workflowId", "note",
                                                                                         "sourceChatSessionId");
  if (!a) co_return std::move(a.error());
  auto& [id, note, source] = *a;
  // Both optionals are handed on as they are, so the designer call can tell a missing note from an
  // empty one.
  co_return answer(co_await wd::workflow_create_revision_impl(**storage, id, note, source));
}

// Publish and restore: the workflow and one of its revisions.
template <runtime::Task<wd::TextResult<void>> (*Impl)(storage::StorageEngine&, std::string, std::string)>
runtime::Task<Answer> revision_command(Invocation inv) {
  // Impl is a template argument, so each instance is a plain function whose address the constant
  // table can hold.
  auto storage = inv.service<storage::StorageEngine>("storage");
  if (!storage) co_return storage.error();
  auto a = inv.args<std::string, std::string>("workflowId", "revisionId");
  if (!a) co_return std::move(a.error());
  auto& [id, revision] = *a;
  // Workflow first, revision second: both are strings, so the compiler would not notice a swap.
  co_return answer(co_await Impl(**storage, id, revision));
}

runtime::Task<Answer> workflow_delete(Invocation inv) {
  auto storage = inv.service<storage::StorageEngine>("storage");
  if (!storage) co_return storage.error();
  auto id = inv.arg<std::string>("workflowId");
  if (!id) co_return id.error();
  co_return answer(co_await wd::workflow_delete_impl(**storage, *id));
}

// Needs the owner as well as the storage, and answers the string that the designer call gives.
runtime::Task<Answer> workflow_create_template(Invocation inv) {
  auto s = store_owner(inv);
  if (!s) co_return s.error();
  auto a = inv.args<std::string, std::optional<std::string>, std::optional<ipc::Json>, std::optional<std::string>>(
      "name", "description", "draftDocument", "sourceChatSessionId");
  if (!a) co_return std::move(a.error());
  auto& [name, description, draft, source] = *a;
  // The values fill the request by position, so their order must follow its fields. A missing
  // draft is passed as an empty optional here, while workflow_save_draft replaces it with JSON
  // null.
  wd::TemplateRequest request{name, description, draft, source};
  co_return answer_text(co_await wd::workflow_create_template_impl(*s->storage, s->owner, std::move(request)));
}

runtime::Task<Answer> workflow_get_or_create_chat_session(Invocation inv) {
  auto s = store_owner(inv);
  if (!s) co_return s.error();
  auto a = inv.args<std::string, std::optional<std::string>>("workflowId", "title");
  if (!a) co_return std::move(a.error());
  auto& [id, title] = *a;
  co_return answer_text(co_await wd::workflow_get_or_create_chat_session_impl(*s->storage, s->owner, id, title));
}

runtime::Task<Answer> workflow_resolve_continue_session(Invocation inv) {
  auto s = store_owner(inv);
  if (!s) co_return s.error();
  auto id = inv.arg<std::string>("workflowId");
  if (!id) co_return id.error();
  // The result is not a bare string, so it goes through the shared answer and not through
  // answer_text.
  co_return answer(co_await wd::workflow_resolve_continue_session_impl(*s->storage, s->owner, *id));
}

// The widest command: it gathers five services in two lookups, and nothing is run until both
// lookups and the arguments have succeeded.
runtime::Task<Answer> workflow_run_on_files(Invocation inv) {
  auto s = store_owner(inv);
  if (!s) co_return s.error();
  auto more = inv.services<project_context::ProjectContextManager, agent_runtime::service::AgentRuntimeService,
                           llm::provider::LlmProviderService>("project_context", "agent_runtime", "providers");
  if (!more) co_return std::move(more.error());
  auto a = inv.args<std::string, ipc::PagePath>("workflowId", "folderPath");
  if (!a) co_return std::move(a.error());
  // These names refer into more, which stays in the coroutine frame across the await, so the
  // services passed on by dereference live until the run returns.
  auto& [projects, agent, providers] = *more;
  auto& [id, folder] = *a;
  // The user's chosen mode, for the binding and the run alike.
  wd::RunOnFilesServices services{*s->storage, *projects, agent, *providers, s->owner,
                                  s->config->get().agent_permission_mode};
  // Of the folder argument just its text is passed on.
  co_return answer(co_await wd::workflow_run_on_files_impl(std::move(services), id, folder.text));
}

// The argument and service texts repeat by hand what each handler reads; a renamed argument has to
// be changed in both places. Publish and restore are two instances of the same handler.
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

// The span views a constant with static storage, so it stays valid for the life of the process.
std::span<const ipc::CommandEntry> entries() { return kEntries; }

}  // namespace orvane::commands::workflow_designer

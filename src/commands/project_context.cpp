/*
 * Serves the page's project, project-session and session-workspace commands. Most handlers gather
 * their services and the owner through one helper, then read the arguments, await a single domain
 * call and pass its result to a helper that shapes the answer. A failed step returns at once with
 * a ready Answer, so a missing service is reported before a bad argument. Failures leave in two
 * forms: client faults with a code and an operation name, or plain message text. The public
 * functions at the end turn errors, settings and runtime state into the values the handlers answer
 * with.
 */
#include "commands/project_context.hpp"

#include <array>

#include "agent_runtime/service.hpp"
#include "chat/claimed_sessions.hpp"
#include "chat/text.hpp"
#include "commands/command_names.hpp"
#include "config/config_service.hpp"
#include "ipc/fault_answer.hpp"
#include "project_context/local_projects.hpp"
#include "project_context/project_context_manager.hpp"
#include "project_context/project_session.hpp"
#include "project_context/session_workspace.hpp"
#include "storage/engine.hpp"

namespace orvane::commands::project_context {

namespace {

using config::ConfigService;
using orvane::project_context::ProjectContextManager;
using storage::StorageEngine;
namespace pc = orvane::project_context;
namespace workspace = orvane::project_context::session_workspace;
namespace project_session = orvane::project_context::project_session;

// The services in the table's order: the manager (when the command takes
// it), the storage engine, the settings; and the owner read from them.
struct Services {
  // Null unless services() was called with with_manager set, so a handler that passes false must
  // not dereference it.
  std::shared_ptr<ProjectContextManager> manager;
  std::shared_ptr<StorageEngine> storage;
  // Empty when the settings hold no usable user id. That is not an error here: handlers pass the
  // empty owner on to the domain calls instead of refusing the command.
  std::optional<std::string> owner;
};

// Returns either the complete set or the Answer that refuses the command; a caller can return the
// error unchanged. The manager is looked up before the storage and settings, so when several are
// absent the manager's refusal is the one the page sees.
std::expected<Services, Answer> services(const Invocation& inv, bool with_manager) {
  Services s;
  if (with_manager) {
    auto manager = inv.service<ProjectContextManager>("project_context");
    if (!manager) return std::unexpected(manager.error());
    s.manager = *manager;
  }
  auto store = inv.services<StorageEngine, ConfigService>("storage", "config");
  if (!store) return std::unexpected(std::move(store.error()));
  auto& [storage, config] = *store;
  s.storage = storage;
  s.owner = owner_user_id(config.get());
  return s;
}

// Rejects with the text as a bare JSON string, without a code or an operation name.
Answer message(std::string text) { return Answer::reject(AnswerJson(std::move(text))); }

// A write's answer: its flag (or nothing), or the storage fault of the operation.
template <typename T>
Answer written_answer(Result<T> result, std::string_view operation) {
  if (!result)
    return ipc::fault_answer(project_storage_fault(std::move(result.error()), DesktopErrorCode::Storage4103, operation));
  // The choice must be made at compile time: with a void T there is no value to hand to resolve,
  // and the other branch would not compile.
  if constexpr (std::is_void_v<T>) return Answer::resolve();
  else return Answer::resolve(*result);
}

// Counterpart of written_answer for calls whose error is already text meant for the page: the text
// goes out as it is, and a success is converted to JSON.
template <typename T>
Answer text_answer(workspace::Answer<T> result) {
  if (!result) return message(std::move(result.error()));
  return Answer::resolve(AnswerJson(*result));
}

runtime::Task<Answer> project_context_add_project(Invocation inv) {
  auto s = services(inv, true);
  if (!s) co_return s.error();
  auto path = inv.arg<ipc::PagePath>("path");
  if (!path) co_return path.error();
  // The call touches both the folder and the storage, and its failure records which of the two
  // steps went wrong.
  auto added = co_await pc::add_local_project(*s->manager, *s->storage, s->owner, path->text);
  if (!added) {
    auto& failure = added.error();
    // The step decides the mapping, not the error's kind alone. An Io error from the folder step
    // can become a File code, while the same error from the storage step becomes Storage4103 with
    // source kind "internal".
    co_return ipc::fault_answer(failure.step == pc::AddFailure::Step::Folder
                                    ? add_project_file_fault(std::move(failure.error))
                                    : add_project_storage_fault(std::move(failure.error)));
  }
  co_return Answer::resolve(AnswerJson(*added));
}

runtime::Task<Answer> project_context_list_projects(Invocation inv) {
  auto s = services(inv, true);
  if (!s) co_return s.error();
  auto listed = co_await pc::list_local_projects(*s->manager, *s->storage, s->owner);
  if (!listed)
    co_return ipc::fault_answer(project_storage_fault(std::move(listed.error()), DesktopErrorCode::Storage4102,
                                                      "project_context.list"));
  // Started as an explicit array so that an owner without projects gets [] and not null, which is
  // what a default-constructed JSON value would give.
  AnswerJson out = AnswerJson::array();
  for (const auto& p : *listed) out.push_back(p);
  co_return Answer::resolve(std::move(out));
}

runtime::Task<Answer> project_context_rename_project(Invocation inv) {
  auto s = services(inv, false);
  if (!s) co_return s.error();
  // Both arguments are read in one call, so one error covers either of them being unusable. The
  // bindings below refer into this local, which lives in the coroutine frame and therefore stays
  // valid across the await.
  auto a = inv.args<std::string, std::string>("projectId", "name");
  if (!a) co_return std::move(a.error());
  auto& [id, name] = *a;
  auto renamed = co_await chat::project::rename_project(*s->storage, s->owner, id, name);
  co_return written_answer(std::move(renamed), "project_context.rename");
}

runtime::Task<Answer> project_context_delete_project(Invocation inv) {
  auto s = services(inv, false);
  if (!s) co_return s.error();
  auto id = inv.arg<std::string>("projectId");
  if (!id) co_return id.error();
  // The gate is not one of this command's services; it is forgotten from when start-up placed it.
  auto manager = inv.state().get<ProjectContextManager>();
  // The manager goes in as a raw pointer that may be null, unlike the reference the other commands
  // pass. The local shared pointer keeps the object alive until the awaited delete has finished.
  auto deleted = co_await pc::delete_local_project(manager.get(), *s->storage, s->owner, *id);
  co_return written_answer(std::move(deleted), "project_context.delete");
}

runtime::Task<Answer> chat_prepare_project_session(Invocation inv) {
  auto s = services(inv, false);
  if (!s) co_return s.error();
  auto id = inv.arg<std::string>("projectId");
  if (!id) co_return id.error();
  co_return text_answer(co_await project_session::prepare_project_session(*s->storage, s->owner, *id));
}

runtime::Task<Answer> chat_claim_prepared_session(Invocation inv) {
  auto s = services(inv, false);
  if (!s) co_return s.error();
  auto id = inv.arg<std::string>("sessionId");
  if (!id) co_return id.error();
  // The id is passed on exactly as the page sent it; chat_release_failed_claimed_session trims its
  // id first.
  auto claimed = co_await project_session::claim_prepared_session(*s->storage, s->owner, *id);
  co_return written_answer(std::move(claimed), "project_context.claim_prepared_session");
}

runtime::Task<Answer> chat_create_project_session(Invocation inv) {
  auto s = services(inv, false);
  if (!s) co_return s.error();
  // Title and adapter kind are optional and reach the domain call as empty optionals when absent;
  // no default is filled in here.
  auto a = inv.args<std::string, std::optional<std::string>, std::optional<std::string>>(
      "projectId", "title", "adapterKind");
  if (!a) co_return std::move(a.error());
  auto& [id, title, kind] = *a;
  co_return text_answer(co_await project_session::create_project_session(*s->storage, s->owner, id, title, kind));
}

runtime::Task<Answer> chat_list_project_sessions(Invocation inv) {
  auto s = services(inv, false);
  if (!s) co_return s.error();
  auto id = inv.arg<std::string>("projectId");
  if (!id) co_return id.error();
  auto listed = co_await project_session::list_project_sessions(*s->storage, s->owner, *id);
  // Unlike project_context_list_projects, which answers a Storage4102 fault, a failure here is
  // only message text.
  if (!listed) co_return message(std::move(listed.error()));
  AnswerJson out = AnswerJson::array();
  for (const auto& session : *listed) out.push_back(session);
  co_return Answer::resolve(std::move(out));
}

runtime::Task<Answer> chat_release_failed_claimed_session(Invocation inv) {
  auto s = services(inv, false);
  if (!s) co_return s.error();
  auto id = inv.arg<std::string>("sessionId");
  if (!id) co_return id.error();
  // The id is trimmed into a new string before the call, so " s1 " releases the session "s1".
  auto released = co_await chat::release_failed_claimed_session(*s->storage, std::string(chat::trim(*id)), s->owner);
  co_return written_answer(std::move(released), "project_context.release_failed_claimed_session");
}

runtime::Task<Answer> chat_project_adapter_status(Invocation inv) {
  auto s = services(inv, false);
  if (!s) co_return s.error();
  auto runtime_service = inv.service<orvane::agent_runtime::service::AgentRuntimeService>("runtime");
  if (!runtime_service) co_return runtime_service.error();
  auto id = inv.arg<std::string>("projectId");
  if (!id) co_return id.error();
  // The project is used only as a gate: an id that require_project refuses ends the command with
  // its message before the runtime is asked. The status itself does not depend on the project.
  auto project = co_await project_session::require_project(*s->storage, s->owner, *id);
  if (!project) co_return message(std::move(project.error()));
  auto state = co_await (*runtime_service)->state();
  // The page receives a list even though there is one adapter, so the answer is an array with
  // exactly one element.
  co_return Answer::resolve(AnswerJson::array({agent_adapter_status_from_runtime(state)}));
}

// Looks up the storage alone and skips services(), because a lease is prepared without an owner. A
// missing settings service therefore does not refuse this command, while claiming the lease does
// need the settings and the manager.
runtime::Task<Answer> chat_prepare_session_lease(Invocation inv) {
  auto storage = inv.service<StorageEngine>("storage");
  if (!storage) co_return storage.error();
  co_return text_answer(co_await workspace::prepare_session_lease(**storage));
}

runtime::Task<Answer> chat_claim_session_lease(Invocation inv) {
  auto s = services(inv, true);
  if (!s) co_return s.error();
  auto a = inv.args<std::string, std::optional<std::string>>("leaseId", "title");
  if (!a) co_return std::move(a.error());
  auto& [lease, title] = *a;
  // This is where the owner comes in: the lease was prepared without one, and the claim passes it
  // together with the optional title.
  co_return text_answer(co_await workspace::claim_session_lease(*s->manager, *s->storage, s->owner, lease, title));
}

runtime::Task<Answer> chat_ensure_session_workspace(Invocation inv) {
  auto s = services(inv, true);
  if (!s) co_return s.error();
  auto id = inv.arg<std::string>("sessionId");
  if (!id) co_return id.error();
  co_return text_answer(co_await workspace::ensure_session_workspace(*s->manager, *s->storage, s->owner, *id));
}

// Takes no arguments; the owner from the settings is the only thing that tells the call whose
// session is meant.
runtime::Task<Answer> chat_prepare_claimed_session_workspace(Invocation inv) {
  auto s = services(inv, true);
  if (!s) co_return s.error();
  co_return text_answer(co_await workspace::prepare_claimed_session_workspace(*s->manager, *s->storage, s->owner));
}

// These texts restate, by type and lookup name, the services a handler fetches. Nothing here ties
// them to the lookups, so change both together. The manager that delete merely tries to get is
// left out on purpose of being optional.
constexpr std::string_view kStoreServices = "StorageEngine(storage),ConfigService(config)";
constexpr std::string_view kGateServices = "ProjectContextManager(project_context),StorageEngine(storage),ConfigService(config)";

// The third text lists the argument names the handler reads, in the same order, and must follow
// any change to its arg or args call.
constexpr std::array kEntries = {
    ipc::task_command("project_context_add_project", &project_context_add_project, "path", kGateServices, false),
    ipc::task_command("project_context_list_projects", &project_context_list_projects, "", kGateServices, false),
    ipc::task_command("project_context_rename_project", &project_context_rename_project, "projectId,name",
                      kStoreServices, false),
    ipc::task_command("project_context_delete_project", &project_context_delete_project, "projectId", kStoreServices,
                      false),
    ipc::task_command("chat_prepare_project_session", &chat_prepare_project_session, "projectId", kStoreServices, false),
    ipc::task_command("chat_claim_prepared_session", &chat_claim_prepared_session, "sessionId", kStoreServices, false),
    ipc::task_command("chat_create_project_session", &chat_create_project_session, "projectId,title,adapterKind",
                      kStoreServices, false),
    ipc::task_command("chat_list_project_sessions", &chat_list_project_sessions, "projectId", kStoreServices, false),
    ipc::task_command("chat_release_failed_claimed_session", &chat_release_failed_claimed_session, "sessionId",
                      kStoreServices, false),
    ipc::task_command("chat_project_adapter_status", &chat_project_adapter_status, "projectId",
                      "StorageEngine(storage),ConfigService(config),AgentRuntimeService(runtime)", false),
    ipc::task_command("chat_prepare_session_lease", &chat_prepare_session_lease, "", "StorageEngine(storage)", false),
    ipc::task_command("chat_claim_session_lease", &chat_claim_session_lease, "leaseId,title", kGateServices, false),
    ipc::task_command("chat_ensure_session_workspace", &chat_ensure_session_workspace, "sessionId", kGateServices,
                      false),
    ipc::task_command("chat_prepare_claimed_session_workspace", &chat_prepare_claimed_session_workspace, "",
                      kGateServices, false),
};

}  // namespace

std::span<const ipc::CommandEntry> entries() { return kEntries; }

// A null config counts as no owner. The trim serves only the blank test: a user id of three spaces
// gives nullopt, while " u1 " comes back with its spaces, so it must be compared in that form.
std::optional<std::string> owner_user_id(const ConfigService* config) {
  if (config == nullptr) return std::nullopt;
  auto user = config->get().user_id;
  if (!user || chat::trim(*user).empty()) return std::nullopt;
  return user;
}

// Only the error's category crosses into the fault; its text is not passed on. The caller chooses
// the code, here Storage4102 for listing and Storage4103 for writes.
ClientFaultV1 project_storage_fault(OrvaneError error, DesktopErrorCode code, std::string_view operation) {
  return command_fault(code, operation, error.diagnostic_category());
}

// Maps a failure of the folder step. A path that does not exist is an Io error with
// no_such_file_or_directory and gives File4002; permission_denied gives File4001; another Io error
// gives File4003 with source "io". Input and security refusals share File4003 but carry
// "validation", so the source kind is what separates them.
ClientFaultV1 add_project_file_fault(OrvaneError error) {
  constexpr std::string_view kOperation = "project_context.add_project.file";
  switch (error.kind()) {
    case OrvaneError::Kind::InvalidInput:
    case OrvaneError::Kind::SecurityViolation: return command_fault(DesktopErrorCode::File4003, kOperation, "validation");
    case OrvaneError::Kind::Io:
      if (error.io_code() == std::errc::no_such_file_or_directory)
        return command_fault(DesktopErrorCode::File4002, kOperation, "io");
      if (error.io_code() == std::errc::permission_denied) return command_fault(DesktopErrorCode::File4001, kOperation, "io");
      return command_fault(DesktopErrorCode::File4003, kOperation, "io");
    default: return command_fault(DesktopErrorCode::Core9001, kOperation, "internal");
  }
}

// The code is Storage4103 in every case; only the source kind varies, telling a closed write actor
// from a storage error and from anything else.
ClientFaultV1 add_project_storage_fault(OrvaneError error) {
  constexpr std::string_view kOperation = "project_context.add_project.storage";
  switch (error.kind()) {
    case OrvaneError::Kind::WriteActorClosed: return command_fault(DesktopErrorCode::Storage4103, kOperation, "writeActorClosed");
    case OrvaneError::Kind::Storage: return command_fault(DesktopErrorCode::Storage4103, kOperation, "storage");
    default: return command_fault(DesktopErrorCode::Storage4103, kOperation, "internal");
  }
}

// The phase is compared as exact text, so a phase other than "ready" or "running" counts as
// unavailable. The reason is JSON null when available, keeping the key present in both cases.
AnswerJson agent_adapter_status_from_runtime(const orvane::agent_runtime::product::ProductAgentRuntimeState& state) {
  bool available = state.phase == "ready" || state.phase == "running";
  AnswerJson status = AnswerJson::object();
  status["adapter"] = "agent";
  status["available"] = available;
  status["reason"] = available ? AnswerJson(nullptr) : AnswerJson("Orvane Agent Runtime 尚未就绪");
  return status;
}

}  // namespace orvane::commands::project_context

/*
 * Forwards page commands to the IM runtime manager and shapes what comes back. A handler gets the
 * manager first, then reads its argument if it has one, awaits a manager call, and answers JSON or
 * a client fault that carries the operation name. Two coroutine templates, ask and
 * ask_for_platform, cover the commands that take nothing or just a platform; the four with another
 * argument or answer are written out. The operation name is chosen per command and is not the
 * command name.
 */
#include "commands/im_runtime.hpp"

#include <array>
#include <type_traits>
#include <vector>

#include "commands/command_names.hpp"
#include "im_runtime/manager/manager.hpp"
#include "im_runtime/types.hpp"
#include "ipc/fault_answer.hpp"

namespace orvane::commands::im_runtime {

namespace {

namespace types = orvane::im_runtime::types;
using orvane::im_runtime::manager::ImRuntimeManager;

// Wraps the public fault() as an answer, for manager errors only. A missing service or an
// unreadable argument already comes with its own answer and does not pass through here.
Answer reject(OrvaneError error, std::string_view operation) {
  return ipc::fault_answer(fault(std::move(error), operation));
}

// Tells answer() at compile time whether a manager result is a list. Only std::vector matches;
// another container would be treated as a single record.
template <typename T>
struct is_list : std::false_type {};
template <typename T>
struct is_list<std::vector<T>> : std::true_type {};

// The manager's record or list, or the fault of the operation.
template <typename T>
Answer answer(Result<T> result, std::string_view operation) {
  if (!result) return reject(std::move(result.error()), operation);
  // This has to be if constexpr: the branch not taken is dropped for the given T, so a single
  // record needs no iteration and a list needs no to_json of its own.
  if constexpr (is_list<T>::value) {
    // Created as an array up front, so an empty list is answered as an empty array.
    AnswerJson list = AnswerJson::array();
    for (const auto& item : *result) list.push_back(types::to_json(item));
    return Answer::resolve(std::move(list));
  } else {
    return Answer::resolve(types::to_json(*result));
  }
}

// A command that asks the manager one thing, with no argument.
template <typename T>
runtime::Task<Answer> ask(Invocation inv, runtime::Task<Result<T>> (ImRuntimeManager::*call)(),
                          std::string_view operation) {
  // inv is taken by value and so lives in the coroutine until it ends. The operation is only a
  // view and is read after the await, so callers must pass text that outlives the task; the ones
  // here pass literals.
  auto manager = inv.service<ImRuntimeManager>("manager");
  if (!manager) co_return manager.error();
  // The first star opens the service result, the second the pointer in it, and then the member
  // pointer is called. T follows from that member's return type.
  auto result = co_await ((**manager).*call)();
  co_return answer(std::move(result), operation);
}

// The same for the platform the page names (a string, or the one-key object form).
template <typename T>
runtime::Task<Answer> ask_for_platform(Invocation inv,
                                       runtime::Task<Result<T>> (ImRuntimeManager::*call)(types::ImPlatform),
                                       std::string_view operation) {
  auto manager = inv.service<ImRuntimeManager>("manager");
  if (!manager) co_return manager.error();
  // The platform is read before the manager is called, so a value the reader refuses is answered
  // without touching the runtime.
  auto platform = inv.record_arg("platform", types::read_platform);
  if (!platform) co_return platform.error();
  auto result = co_await ((**manager).*call)(*platform);
  co_return answer(std::move(result), operation);
}

// This is a plain function, not a coroutine: it moves the invocation into ask and returns ask's
// task. The other one-line handlers below work the same way.
runtime::Task<Answer> im_runtime_install(Invocation inv) {
  return ask(std::move(inv), &ImRuntimeManager::install, "im.runtime.install");
}

runtime::Task<Answer> im_runtime_status(Invocation inv) {
  return ask(std::move(inv), &ImRuntimeManager::status, "im.runtime.status");
}

runtime::Task<Answer> im_runtime_start(Invocation inv) {
  return ask(std::move(inv), &ImRuntimeManager::start, "im.runtime.start");
}

runtime::Task<Answer> im_runtime_stop(Invocation inv) {
  return ask(std::move(inv), &ImRuntimeManager::stop, "im.runtime.stop");
}

// Assembles a report from the manager's status call; no separate diagnostics are run. Several
// fields are constants that do not depend on the status.
runtime::Task<Answer> im_runtime_diagnostics(Invocation inv) {
  auto manager = inv.service<ImRuntimeManager>("manager");
  if (!manager) co_return manager.error();
  auto status = co_await (*manager)->status();
  if (!status) co_return reject(std::move(status.error()), "im.runtime.diagnostics");
  AnswerJson processes = AnswerJson::array();
  for (const auto& process : status->active_processes) processes.push_back(types::to_json(process));
  AnswerJson out = AnswerJson::object();
  out["agentType"] = "acp";
  out["localOnly"] = true;
  // Says only that the status could be read. A runtime that is not running also gets true here,
  // since a failed read has already left above.
  out["ok"] = true;
  out["processes"] = std::move(processes);
  out["singlePiRuntime"] = true;
  // Two outcomes only: "running" becomes "ready", and any other text, including an empty one,
  // becomes "stopped".
  out["status"] = status->process_status == "running" ? "ready" : "stopped";
  out["upstreamCommit"] = status->upstream_commit;
  out["upstreamVersion"] = status->runtime_version;
  out["webAdminEnabled"] = false;
  co_return Answer::resolve(std::move(out));
}

runtime::Task<Answer> im_runtime_resume_connected_accounts(Invocation inv) {
  return ask(std::move(inv), &ImRuntimeManager::resume_connected_accounts, "im.process.resume_connected");
}

// Written out because the page sends a request record under "request", while ask_for_platform
// reads a value under "platform".
runtime::Task<Answer> im_runtime_connect(Invocation inv) {
  auto manager = inv.service<ImRuntimeManager>("manager");
  if (!manager) co_return manager.error();
  auto platform = inv.record_arg("request", types::read_connect_request);
  if (!platform) co_return platform.error();
  auto result = co_await (*manager)->connect(*platform);
  co_return answer(std::move(result), "im.connection.connect");
}

runtime::Task<Answer> im_runtime_disconnect(Invocation inv) {
  return ask_for_platform(std::move(inv), &ImRuntimeManager::disconnect, "im.connection.disconnect");
}

runtime::Task<Answer> im_runtime_set_allow_from(Invocation inv) {
  auto manager = inv.service<ImRuntimeManager>("manager");
  if (!manager) co_return manager.error();
  auto read = inv.record_arg("request", types::read_set_allow_from_request);
  if (!read) co_return read.error();
  // The platform and the user id are separate members of the record, so moving the id out does not
  // disturb the platform passed in the same call.
  auto result = co_await (*manager)->set_allow_from(read->platform, std::move(read->user_id));
  co_return answer(std::move(result), "im.connection.set_allow_from");
}

runtime::Task<Answer> im_runtime_begin_authorization(Invocation inv) {
  return ask_for_platform(std::move(inv), &ImRuntimeManager::begin_authorization, "im.connection.begin_authorization");
}

runtime::Task<Answer> im_runtime_connection_status(Invocation inv) {
  return ask_for_platform(std::move(inv), &ImRuntimeManager::connection_status, "im.connection.status");
}

runtime::Task<Answer> im_runtime_list_accounts(Invocation inv) {
  return ask(std::move(inv), &ImRuntimeManager::list_accounts, "im.accounts.list");
}

runtime::Task<Answer> im_runtime_get_storage_consent(Invocation inv) {
  return ask(std::move(inv), &ImRuntimeManager::storage_consent, "im.storage_consent.get");
}

// Does not go through answer(), which would turn the result's value into JSON. A successful set is
// answered with null.
runtime::Task<Answer> im_runtime_set_storage_consent(Invocation inv) {
  auto manager = inv.service<ImRuntimeManager>("manager");
  if (!manager) co_return manager.error();
  auto consent = inv.record_arg("consent", types::read_storage_consent);
  if (!consent) co_return consent.error();
  auto set = co_await (*manager)->set_storage_consent(*consent);
  if (!set) co_return reject(std::move(set.error()), "im.storage_consent.set");
  co_return Answer::resolve(AnswerJson(nullptr));
}

runtime::Task<Answer> im_runtime_migration_receipts(Invocation inv) {
  return ask(std::move(inv), &ImRuntimeManager::migration_receipts, "im.migration_receipts.list");
}

// The name in brackets is the one the handlers pass to inv.service, so the two must stay the same.
constexpr std::string_view kServices = "ImRuntimeManager(manager)";

// The argument column holds the key the handler reads: "platform", "request" or "consent", or
// nothing. A new command needs its row here, as entries() exposes only this table. Rows are kept
// in alphabetical order.
constexpr std::array kEntries = {
    ipc::task_command("im_runtime_begin_authorization", &im_runtime_begin_authorization, "platform", kServices, false),
    ipc::task_command("im_runtime_connect", &im_runtime_connect, "request", kServices, false),
    ipc::task_command("im_runtime_connection_status", &im_runtime_connection_status, "platform", kServices, false),
    ipc::task_command("im_runtime_diagnostics", &im_runtime_diagnostics, "", kServices, false),
    ipc::task_command("im_runtime_disconnect", &im_runtime_disconnect, "platform", kServices, false),
    ipc::task_command("im_runtime_get_storage_consent", &im_runtime_get_storage_consent, "", kServices, false),
    ipc::task_command("im_runtime_install", &im_runtime_install, "", kServices, false),
    ipc::task_command("im_runtime_list_accounts", &im_runtime_list_accounts, "", kServices, false),
    ipc::task_command("im_runtime_migration_receipts", &im_runtime_migration_receipts, "", kServices, false),
    ipc::task_command("im_runtime_resume_connected_accounts", &im_runtime_resume_connected_accounts, "", kServices,
                      false),
    ipc::task_command("im_runtime_set_allow_from", &im_runtime_set_allow_from, "request", kServices, false),
    ipc::task_command("im_runtime_set_storage_consent", &im_runtime_set_storage_consent, "consent", kServices, false),
    ipc::task_command("im_runtime_start", &im_runtime_start, "", kServices, false),
    ipc::task_command("im_runtime_status", &im_runtime_status, "", kServices, false),
    ipc::task_command("im_runtime_stop", &im_runtime_stop, "", kServices, false),
};

}  // namespace

// Takes the error by value and moves it on, so a caller that passes an lvalue keeps its own copy.
ClientFaultV1 fault(OrvaneError error, std::string_view operation) {
  return ClientFaultV1::from_orvane_for_operation(std::move(error), operation);
}

std::span<const ipc::CommandEntry> entries() { return kEntries; }

}  // namespace orvane::commands::im_runtime

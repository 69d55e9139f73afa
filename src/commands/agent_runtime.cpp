/*
 * Answers the page's commands for agent runs, agent packages and provider sign-in prompts. A
 * handler unpacks its arguments, finds the service, awaits one operation on it, and resolves with
 * the JSON of the result or with null. Most commands are thin wrappers that pick a reader and a
 * service method for record_command or execution_command. Operations that report failure have
 * their error turned into a client fault by fault(), tagged with an operation name. Nothing is
 * kept here between calls; the state lives in the services.
 */
#include "commands/agent_runtime.hpp"

#include <array>

#include "agent_runtime/product/requests.hpp"
#include "agent_runtime/provider_auth/provider_auth_service.hpp"
#include "agent_runtime/service.hpp"
#include "commands/command_names.hpp"
#include "ipc/fault_answer.hpp"
#include "logging/logger.hpp"

namespace orvane::commands::agent_runtime {

namespace {

using orvane::agent_runtime::provider_auth::ProviderAuthService;
using orvane::agent_runtime::service::AgentRuntimeService;

constexpr std::string_view kTarget = "orvane::commands::agent_runtime";
// Sent both in the log lines and in the fault of a failed sign-in answer, so the two can be
// matched by operation name.
constexpr std::string_view kProviderAuthOperation = "provider.auth.interaction.respond";
constexpr std::string_view kExtensionUiOperation = "agent.extension_ui.respond";

// One command serves two kinds of prompt. The response is read first because its id decides which
// service gets it, and only that service is looked up: a missing ProviderAuthService does not stop
// an answer meant for the agent runtime.
runtime::Task<Answer> agent_extension_ui_respond(Invocation inv) {
  auto argument = inv.arg<ipc::Json>("response");
  if (!argument) co_return argument.error();
  auto response = orvane::agent_runtime::product::read_extension_ui_response(*argument);
  // A response of the wrong shape is reported against the "response" argument, before a service is
  // touched.
  if (!response) co_return inv.unreadable("response", response.error().detail());

  // Ids that begin with kPromptPrefix belong to provider sign-in; the rest go to the agent
  // runtime. A prompt created for sign-in without this prefix would be delivered to the wrong
  // service.
  if (!response->id.starts_with(orvane::agent_runtime::provider_auth::kPromptPrefix)) {
    auto runtime_service = inv.service<AgentRuntimeService>("service");
    if (!runtime_service) co_return runtime_service.error();
    // The response is moved away here, so its id can't be read after this call.
    auto answered = co_await (*runtime_service)->respond_extension_ui(std::move(*response));
    if (!answered) co_return ipc::fault_answer(fault(std::move(answered.error()), kExtensionUiOperation));
    co_return Answer::resolve(nullptr);
  }
  auto service = inv.service<ProviderAuthService>("provider_auth");
  if (!service) co_return service.error();
  // Written before the await, while the "forwarded" line follows only a successful respond. A
  // "received" entry without its partner therefore means that the call failed or has not finished.
  // Both entries carry the operation and stage, not the user's response.
  logging::info(kTarget, "Provider 认证交互响应已收到", {{"operation", kProviderAuthOperation}, {"stage", "received"}});
  auto sent = co_await (*service)->respond(std::move(*response));
  if (!sent) co_return ipc::fault_answer(fault(std::move(sent.error()), kProviderAuthOperation));
  logging::info(kTarget, "Provider 认证交互响应已转发",
                {{"operation", kProviderAuthOperation}, {"stage", "forwarded"}});
  co_return Answer::resolve();
}

runtime::Task<Answer> agent_runtime_state(Invocation inv) {
  auto service = inv.service<AgentRuntimeService>("service");
  if (!service) co_return service.error();
  // state() gives a value with no error to check, so a missing service is the only failure handled
  // here, unlike in agent_runtime_prepare.
  co_return Answer::resolve(orvane::agent_runtime::product::to_json(co_await (*service)->state()));
}

runtime::Task<Answer> agent_runtime_prepare(Invocation inv) {
  auto service = inv.service<AgentRuntimeService>("service");
  if (!service) co_return service.error();
  auto prepared = co_await (*service)->prepare();
  // The error is moved into the fault, so prepared must not be used again on this path.
  if (!prepared) co_return ipc::fault_answer(fault(std::move(prepared.error()), "agent.runtime.prepare"));
  co_return Answer::resolve(orvane::agent_runtime::product::to_json(*prepared));
}

runtime::Task<Answer> agent_runtime_active_run(Invocation inv) {
  auto session_id = inv.arg<std::string>("sessionId");
  if (!session_id) co_return session_id.error();
  auto service = inv.service<AgentRuntimeService>("service");
  if (!service) co_return service.error();
  auto run = co_await (*service)->active_run_for_session(std::move(*session_id));
  // No active run is a normal answer, not a fault: the page gets null and has to tell that from a
  // run object.
  if (!run) co_return Answer::resolve(nullptr);
  co_return Answer::resolve(orvane::agent_runtime::product::to_json(*run));
}

// The record commands share one shape: read the request record, run the
// service operation, answer its value (or null) or the fault of the operation.
template <auto Read, auto Operation>
runtime::Task<Answer> record_command(Invocation inv, std::string_view operation) {
  // The argument is taken as raw JSON and shaped by Read afterwards, which lets one template serve
  // request types that have nothing in common. Bad arguments are reported before a missing
  // service.
  auto argument = inv.arg<ipc::Json>("request");
  if (!argument) co_return argument.error();
  auto request = Read(*argument);
  if (!request) co_return inv.unreadable("request", request.error().detail());
  auto service = inv.service<AgentRuntimeService>("service");
  if (!service) co_return service.error();
  // Operation is a pointer to a member function fixed at compile time. The double dereference goes
  // through the lookup result and then the service pointer it holds.
  auto done = co_await ((**service).*Operation)(std::move(*request));
  if (!done) co_return ipc::fault_answer(fault(std::move(done.error()), operation));
  // An operation without a result has no value to dereference, so the other branch wouldn't
  // compile for it. if constexpr drops that branch: such an operation answers null, others answer
  // the JSON of their value.
  if constexpr (std::is_void_v<typename decltype(done)::value_type>) {
    co_return Answer::resolve(nullptr);
  } else {
    co_return Answer::resolve(orvane::agent_runtime::product::to_json(*done));
  }
}

namespace product = orvane::agent_runtime::product;

// The commands on one run, named by its "executionId".
template <auto Operation>
runtime::Task<Answer> execution_command(Invocation inv, std::string_view operation) {
  // The same steps as record_command, but the argument is a plain string passed on as it is, so
  // there is no record to read and no "unreadable" answer of its own.
  auto execution_id = inv.arg<std::string>("executionId");
  if (!execution_id) co_return execution_id.error();
  auto service = inv.service<AgentRuntimeService>("service");
  if (!service) co_return service.error();
  // An id that matches no run is not checked here; whatever the operation reports for it becomes
  // the answer.
  auto done = co_await ((**service).*Operation)(std::move(*execution_id));
  if (!done) co_return ipc::fault_answer(fault(std::move(done.error()), operation));
  if constexpr (std::is_void_v<typename decltype(done)::value_type>) {
    co_return Answer::resolve(nullptr);
  } else {
    co_return Answer::resolve(product::to_json(*done));
  }
}

// Not a coroutine itself: it returns the template's task directly, as the wrappers below do. That
// is sound because inv is moved into the inner coroutine's own parameter and the operation name is
// a literal, so nothing refers to this function's frame once it has returned.
runtime::Task<Answer> agent_runtime_run(Invocation inv) {
  return record_command<&product::read_run_request, &AgentRuntimeService::run>(std::move(inv), "agent.runtime.run");
}

runtime::Task<Answer> agent_runtime_cancel(Invocation inv) {
  return execution_command<&AgentRuntimeService::cancel>(std::move(inv), "agent.runtime.cancel");
}

runtime::Task<Answer> agent_runtime_abort_retry(Invocation inv) {
  return execution_command<&AgentRuntimeService::abort_retry>(std::move(inv), "agent.runtime.abort_retry");
}

// Shares its request reader with agent_runtime_follow_up; the two differ in the service method and
// the operation name. A change to the reader affects both commands.
runtime::Task<Answer> agent_runtime_steer(Invocation inv) {
  return record_command<&product::read_queue_message_request, &AgentRuntimeService::steer>(std::move(inv),
                                                                                           "agent.runtime.steer");
}

runtime::Task<Answer> agent_runtime_follow_up(Invocation inv) {
  return record_command<&product::read_queue_message_request, &AgentRuntimeService::follow_up>(
      std::move(inv), "agent.runtime.follow_up");
}

runtime::Task<Answer> agent_runtime_compact(Invocation inv) {
  return record_command<&product::read_compaction_request, &AgentRuntimeService::compact>(std::move(inv),
                                                                                          "agent.runtime.compact");
}

runtime::Task<Answer> agent_runtime_set_auto_retry(Invocation inv) {
  return record_command<&product::read_auto_retry_request, &AgentRuntimeService::set_auto_retry>(
      std::move(inv), "agent.runtime.set_auto_retry");
}

runtime::Task<Answer> agent_package_install(Invocation inv) {
  return record_command<&product::read_package_install_request,
                         &AgentRuntimeService::install_package>(std::move(inv), "agent.package.install");
}

// Uses the same request reader as agent_package_remove, so the two accept the same record and only
// the method tells an update from a removal.
runtime::Task<Answer> agent_package_update(Invocation inv) {
  return record_command<&product::read_package_mutation_request,
                         &AgentRuntimeService::update_package>(std::move(inv), "agent.package.update");
}

runtime::Task<Answer> agent_package_remove(Invocation inv) {
  return record_command<&product::read_package_mutation_request,
                         &AgentRuntimeService::remove_package>(std::move(inv), "agent.package.remove");
}

runtime::Task<Answer> agent_package_set_enabled(Invocation inv) {
  return record_command<&product::read_package_state_request,
                         &AgentRuntimeService::set_package_enabled>(std::move(inv), "agent.package.set_enabled");
}

runtime::Task<Answer> agent_package_list(Invocation inv) {
  // The session id may be left out, in which case the service gets an empty optional. A value that
  // can't be read as a string still fails the call.
  auto session_id = inv.opt_arg<std::string>("sessionId");
  if (!session_id) co_return session_id.error();
  auto service = inv.service<AgentRuntimeService>("service");
  if (!service) co_return service.error();
  auto records = co_await (*service)->list_packages(std::move(*session_id));
  if (!records) co_return ipc::fault_answer(fault(std::move(records.error()), "agent.package.list"));
  // Starts as an array so that an empty package list answers [] and not null. It is built by hand
  // because each record needs its own to_json call, which the shared templates do not do for
  // lists.
  auto out = nlohmann::ordered_json::array();
  for (const auto& record : *records) out.push_back(product::to_json(record));
  co_return Answer::resolve(std::move(out));
}

// Names the page can call, each with its arguments and services. The keys in parentheses are those
// given to inv.service in the handlers, so they must change together. The first entry lists two
// services because its handler picks one at run time. A handler left out of this table is not
// reachable through entries().
constexpr std::array kEntries = {
    ipc::task_command("agent_extension_ui_respond", &agent_extension_ui_respond, "response",
                      "AgentRuntimeService(service),ProviderAuthService(provider_auth)", false),
    ipc::task_command("agent_runtime_run", &agent_runtime_run, "request", "AgentRuntimeService(service)", false),
    ipc::task_command("agent_runtime_cancel", &agent_runtime_cancel, "executionId", "AgentRuntimeService(service)",
                      false),
    ipc::task_command("agent_runtime_steer", &agent_runtime_steer, "request", "AgentRuntimeService(service)", false),
    ipc::task_command("agent_runtime_follow_up", &agent_runtime_follow_up, "request", "AgentRuntimeService(service)",
                      false),
    ipc::task_command("agent_runtime_compact", &agent_runtime_compact, "request", "AgentRuntimeService(service)",
                      false),
    ipc::task_command("agent_runtime_abort_retry", &agent_runtime_abort_retry, "executionId",
                      "AgentRuntimeService(service)", false),
    ipc::task_command("agent_runtime_set_auto_retry", &agent_runtime_set_auto_retry, "request",
                      "AgentRuntimeService(service)", false),
    ipc::task_command("agent_runtime_prepare", &agent_runtime_prepare, "", "AgentRuntimeService(service)", false),
    ipc::task_command("agent_runtime_state", &agent_runtime_state, "", "AgentRuntimeService(service)", false),
    ipc::task_command("agent_runtime_active_run", &agent_runtime_active_run, "sessionId",
                      "AgentRuntimeService(service)", false),
    ipc::task_command("agent_package_install", &agent_package_install, "request", "AgentRuntimeService(service)",
                      false),
    ipc::task_command("agent_package_update", &agent_package_update, "request", "AgentRuntimeService(service)",
                      false),
    ipc::task_command("agent_package_remove", &agent_package_remove, "request", "AgentRuntimeService(service)",
                      false),
    ipc::task_command("agent_package_set_enabled", &agent_package_set_enabled, "request",
                      "AgentRuntimeService(service)", false),
    ipc::task_command("agent_package_list", &agent_package_list, "sessionId", "AgentRuntimeService(service)", false),
};

}  // namespace

// Declared outside the unnamed namespace, unlike the handlers, so other code can build the same
// faults. It takes the error by value and moves it on; callers pass theirs with std::move. The two
// nullopt arguments leave the optional codes unset.
contracts::desktop_fault::ClientFaultV1 fault(OrvaneError error, std::string_view operation) {
  return contracts::desktop_fault::ClientFaultV1::from_orvane_for_operation_with_codes(std::move(error), operation,
                                                                                       std::nullopt, std::nullopt);
}

std::span<const ipc::CommandEntry> entries() { return kEntries; }

}  // namespace orvane::commands::agent_runtime

// The agent session commands: binding a chat session to its agent process,
// reading and moving the agent's session, and the provider, route, model and
// thinking-level commands. Every failure is answered as the fault of its
// operation.
#include "commands/agent_session.hpp"

#include <array>

#include "agent_runtime/product/requests.hpp"
#include "agent_runtime/service.hpp"
#include "commands/agent_runtime.hpp"
#include "commands/command_names.hpp"
#include "ipc/fault_answer.hpp"

namespace orvane::commands::agent_session {

namespace {

using orvane::agent_runtime::service::AgentRuntimeService;
using commands::agent_runtime::fault;
namespace product = orvane::agent_runtime::product;

// A request that does not read, or a service that is not there, ends the command with the error of
// that lookup as its answer; fault() only sees what the operation itself reports. The other
// commands here keep the same split.
runtime::Task<Answer> agent_session_bind(Invocation inv) {
  auto request = inv.record_arg("request", product::read_bind_request);
  if (!request) co_return request.error();
  auto service = inv.service<AgentRuntimeService>("service");
  if (!service) co_return service.error();
  auto bound = co_await AgentRuntimeService::bind_session(*service, std::move(*request));
  if (!bound) co_return ipc::fault_answer(fault(std::move(bound.error()), "agent.session.bind"));
  co_return Answer::resolve(product::to_json(*bound));
}

// Has three outcomes: a fault when the lookup fails, null when it succeeds but finds no binding,
// and the binding's record otherwise.
runtime::Task<Answer> agent_session_binding(Invocation inv) {
  auto session_id = inv.arg<std::string>("sessionId");
  if (!session_id) co_return session_id.error();
  auto service = inv.service<AgentRuntimeService>("service");
  if (!service) co_return service.error();
  auto found = co_await (*service)->binding(std::move(*session_id));
  if (!found) co_return ipc::fault_answer(fault(std::move(found.error()), "agent.session.binding"));
  // The outer result has to be tested first, since looking into the value of a failed result is
  // undefined. **found below unwraps both layers.
  if (!*found) co_return Answer::resolve(nullptr);
  co_return Answer::resolve(product::to_json(**found));
}

// Success has no record to return, so the page gets null.
runtime::Task<Answer> agent_session_unbind(Invocation inv) {
  auto session_id = inv.arg<std::string>("sessionId");
  if (!session_id) co_return session_id.error();
  auto service = inv.service<AgentRuntimeService>("service");
  if (!service) co_return service.error();
  auto done = co_await (*service)->unbind_session(std::move(*session_id));
  if (!done) co_return ipc::fault_answer(fault(std::move(done.error()), "agent.session.unbind"));
  co_return Answer::resolve(nullptr);
}

// Starts from an explicit array because a default-built JSON value is null: an empty vector must
// come out as [], not null. The records keep their order.
template <typename T>
auto to_json_list(const std::vector<T>& records) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& record : records) out.push_back(product::to_json(record));
  return out;
}

// For a vector both overloads match and this one wins as the more specialised, so a list becomes
// an array of records; another type takes the overload below. The shared templates can thus call
// to_json_value without knowing which of the two an operation returns.
template <typename T>
nlohmann::ordered_json to_json_value(const std::vector<T>& records) {
  return to_json_list(records);
}
// product::to_json is a qualified call, so it finds only overloads declared before this template.
// A new record type needs its to_json in one of the included headers.
template <typename T>
nlohmann::ordered_json to_json_value(const T& record) {
  return product::to_json(record);
}

// The session reads share one shape: the session id, the service operation,
// its value or the fault of the operation.
template <auto Operation>
runtime::Task<Answer> session_read(Invocation inv, std::string_view operation) {
  // operation is a view kept in the coroutine frame across the await, so its text must outlive the
  // task; the callers below pass string literals, which do.
  auto session_id = inv.arg<std::string>("sessionId");
  if (!session_id) co_return session_id.error();
  auto service = inv.service<AgentRuntimeService>("service");
  if (!service) co_return service.error();
  // *service is the shared pointer and **service the object. The outer parentheses are needed
  // because a call binds tighter than .*, and the local service keeps the object alive while the
  // task is awaited.
  auto done = co_await ((**service).*Operation)(std::move(*session_id));
  if (!done) co_return ipc::fault_answer(fault(std::move(done.error()), operation));
  co_return Answer::resolve(to_json_value(*done));
}

// Not a coroutine itself: it hands back the task of session_read, with the operation fixed at
// compile time as a member pointer. inv is moved in because this function's own copy ends at the
// return.
runtime::Task<Answer> agent_session_get_state(Invocation inv) {
  return session_read<&AgentRuntimeService::session_state>(std::move(inv), "agent.session.get_state");
}

runtime::Task<Answer> agent_session_get_entries(Invocation inv) {
  return session_read<&AgentRuntimeService::session_entries>(std::move(inv), "agent.session.get_entries");
}

runtime::Task<Answer> agent_session_get_tree(Invocation inv) {
  return session_read<&AgentRuntimeService::session_tree>(std::move(inv), "agent.session.get_tree");
}

// The session commands share one shape: read the request record, run the
// body on the service, answer its record or the fault of the operation.
template <auto Read, typename Body>
runtime::Task<Answer> session_command(Invocation inv, std::string_view operation, Body body) {
  // Read is a template argument, so the record type is settled at compile time and a body that
  // cannot take it does not compile. The request is read before the service is looked up, so a bad
  // request is answered first.
  auto request = inv.record_arg("request", Read);
  if (!request) co_return request.error();
  auto service = inv.service<AgentRuntimeService>("service");
  if (!service) co_return service.error();
  // service stays in this frame until the awaited task ends. The lambdas below that call through
  // the pointer need that: their own copy is gone once they have returned the task, so the object
  // depends on the one held here.
  auto done = co_await body(*service, std::move(*request));
  if (!done) co_return ipc::fault_answer(fault(std::move(done.error()), operation));
  co_return Answer::resolve(to_json_value(*done));
}

using Service = std::shared_ptr<AgentRuntimeService>;

// Takes the same record as agent_session_bind but runs new_session, which receives the shared
// pointer itself instead of being called through it.
runtime::Task<Answer> agent_session_new(Invocation inv) {
  return session_command<&product::read_bind_request>(
      std::move(inv), "agent.session.new", [](Service service, product::SessionBindRequest request) {
        return AgentRuntimeService::new_session(std::move(service), std::move(request));
      });
}

runtime::Task<Answer> agent_session_fork(Invocation inv) {
  return session_command<&product::read_session_entry_request>(
      std::move(inv), "agent.session.fork", [](Service service, product::AgentSessionEntryRequest request) {
        return service->fork_session(std::move(request.session_id), std::move(request.entry_id));
      });
}

runtime::Task<Answer> agent_session_clone(Invocation inv) {
  return session_command<&product::read_session_clone_request>(
      std::move(inv), "agent.session.clone", [](Service service, product::AgentSessionCloneRequest request) {
        return service->clone_session(std::move(request.session_id), std::move(request.entry_id));
      });
}

// The call is positional: session_id comes first and target_session_id second, and the order here
// is what tells the two apart.
runtime::Task<Answer> agent_session_switch(Invocation inv) {
  return session_command<&product::read_session_switch_request>(
      std::move(inv), "agent.session.switch", [](Service service, product::AgentSessionSwitchRequest request) {
        return service->switch_session(std::move(request.session_id), std::move(request.target_session_id));
      });
}

runtime::Task<Answer> agent_session_set_name(Invocation inv) {
  return session_command<&product::read_session_name_request>(
      std::move(inv), "agent.session.set_name", [](Service service, product::AgentSessionNameRequest request) {
        return service->set_session_name(std::move(request.session_id), std::move(request.name));
      });
}

runtime::Task<Answer> agent_provider_set_thinking_level(Invocation inv) {
  return session_command<&product::read_thinking_level_request>(
      std::move(inv), "agent.provider.set_thinking_level",
      [](Service service, product::AgentThinkingLevelRequest request) {
        return service->set_thinking_level(std::move(request.session_id), std::move(request.level));
      });
}

// No lambda is needed: set_model_reporting_state must be a static member taking the service
// pointer and the request, since body is called as a plain function. A non-static member pointer
// would not compile here.
runtime::Task<Answer> agent_provider_set_model(Invocation inv) {
  return session_command<&product::read_model_request>(std::move(inv), "agent.provider.set_model",
                                                       &AgentRuntimeService::set_model_reporting_state);
}

runtime::Task<Answer> agent_provider_list(Invocation inv) {
  auto service = inv.service<AgentRuntimeService>("service");
  if (!service) co_return service.error();
  auto providers = co_await (*service)->provider_summaries();
  if (!providers) co_return ipc::fault_answer(fault(std::move(providers.error()), "agent.provider.list"));
  co_return Answer::resolve(to_json_list(*providers));
}

// Takes two arguments instead of one request record, read in turn: a bad sessionId is answered
// before route is looked at.
runtime::Task<Answer> agent_provider_route_set(Invocation inv) {
  auto session_id = inv.arg<std::string>("sessionId");
  if (!session_id) co_return session_id.error();
  auto route = inv.record_arg("route", llm::provider::read_route);
  if (!route) co_return route.error();
  auto service = inv.service<AgentRuntimeService>("service");
  if (!service) co_return service.error();
  auto bound = co_await AgentRuntimeService::set_route(*service, std::move(*session_id), std::move(*route));
  if (!bound) co_return ipc::fault_answer(fault(std::move(bound.error()), "agent.provider.route_set"));
  co_return Answer::resolve(product::to_json(*bound));
}

// accountId is optional and is passed on even when it has no value, so available_models has to
// deal with a missing account. Both arguments are read in one step and fail with one error.
runtime::Task<Answer> agent_provider_get_available_models(Invocation inv) {
  auto a = inv.args<std::string, std::optional<std::string>>("providerId", "accountId");
  if (!a) co_return std::move(a.error());
  auto& [provider_id, account_id] = *a;
  auto service = inv.service<AgentRuntimeService>("service");
  if (!service) co_return service.error();
  auto models = co_await (*service)->available_models(std::move(provider_id), std::move(account_id));
  if (!models) co_return ipc::fault_answer(fault(std::move(models.error()), "agent.provider.get_available_models"));
  // Parentheses matter: with braces nlohmann may wrap the value in a one-element array.
  co_return Answer::resolve(nlohmann::ordered_json(*models));
}

// Ties a command name to its handler. The two texts after the handler repeat what it asks of the
// Invocation: argument keys separated by commas, such as "sessionId,route" for
// agent_provider_route_set, then the service type with its key in parentheses. Change them
// together with the handler; agent_provider_list reads no argument and so has an empty text.
constexpr std::array kEntries = {
    ipc::task_command("agent_session_bind", &agent_session_bind, "request", "AgentRuntimeService(service)", false),
    ipc::task_command("agent_session_binding", &agent_session_binding, "sessionId", "AgentRuntimeService(service)",
                      false),
    ipc::task_command("agent_session_unbind", &agent_session_unbind, "sessionId", "AgentRuntimeService(service)",
                      false),
    ipc::task_command("agent_session_new", &agent_session_new, "request", "AgentRuntimeService(service)", false),
    ipc::task_command("agent_session_fork", &agent_session_fork, "request", "AgentRuntimeService(service)", false),
    ipc::task_command("agent_session_clone", &agent_session_clone, "request", "AgentRuntimeService(service)", false),
    ipc::task_command("agent_session_switch", &agent_session_switch, "request", "AgentRuntimeService(service)",
                      false),
    ipc::task_command("agent_session_set_name", &agent_session_set_name, "request", "AgentRuntimeService(service)",
                      false),
    ipc::task_command("agent_session_get_state", &agent_session_get_state, "sessionId",
                      "AgentRuntimeService(service)", false),
    ipc::task_command("agent_session_get_entries", &agent_session_get_entries, "sessionId",
                      "AgentRuntimeService(service)", false),
    ipc::task_command("agent_session_get_tree", &agent_session_get_tree, "sessionId", "AgentRuntimeService(service)",
                      false),
    ipc::task_command("agent_provider_list", &agent_provider_list, "", "AgentRuntimeService(service)", false),
    ipc::task_command("agent_provider_route_set", &agent_provider_route_set, "sessionId,route",
                      "AgentRuntimeService(service)", false),
    ipc::task_command("agent_provider_get_available_models", &agent_provider_get_available_models,
                      "providerId,accountId", "AgentRuntimeService(service)", false),
    ipc::task_command("agent_provider_set_model", &agent_provider_set_model, "request", "AgentRuntimeService(service)",
                      false),
    ipc::task_command("agent_provider_set_thinking_level", &agent_provider_set_thinking_level, "request",
                      "AgentRuntimeService(service)", false),
};

}  // namespace

// The span points at an array with static storage, so it stays valid for the life of the process
// and the caller frees nothing.
std::span<const ipc::CommandEntry> entries() { return kEntries; }

}  // namespace orvane::commands::agent_session

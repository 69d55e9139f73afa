/*
 * Serves the page's provider settings: accounts, the default and per-session model routes, and
 * provider sign-in. Handlers resolve one of two services, read their arguments, await the service
 * call and answer JSON, an empty success or an error. Record arguments are fetched as raw JSON and
 * parsed here, so that a parser's message can be redacted before it is answered. Service errors
 * leave through failure(), except those of saving an account, which upsert_failure() sorts first.
 */
#include "commands/llm_providers.hpp"

#include <array>

#include "agent_runtime/product/requests.hpp"
#include "agent_runtime/provider_auth/provider_auth_service.hpp"
#include "commands/command_names.hpp"
#include "io/redaction.hpp"
#include "ipc/fault_answer.hpp"
#include "llm/provider/service.hpp"
#include "logging/logger.hpp"

namespace orvane::commands::llm_providers {

namespace {

using agent_runtime::provider_auth::ProviderAuthService;
using llm::provider::LlmProviderService;

// Display texts may quote stored settings (an endpoint with a key in its
// query, say); the page and the logs only ever get them redacted.
Answer failure(const OrvaneError& error) {
  return Answer::reject(io::redaction::redact_sensitive_text(error.display()));
}

// The reader's errors quote the value they refused, which may be a key.
Answer unreadable(const Invocation& inv, std::string_view key, const OrvaneError& error) {
  // Redacts the detail and leaves the wording of the refusal to the invocation, which also gets
  // the argument's key.
  return inv.unreadable(key, io::redaction::redact_sensitive_text(error.detail()));
}

// A record argument read by its reader; a refusal is redacted as above.
template <typename Read>
auto read_record(const Invocation& inv, std::string_view key, Read read)
    -> std::expected<typename std::invoke_result_t<Read&, const ipc::Json&>::value_type, Answer> {
  // Two separate steps: a missing argument gives the invocation's own answer, while a value the
  // reader refuses goes through unreadable(). Reading the record in one step inside the invocation
  // would bypass that redaction.
  auto value = inv.arg<ipc::Json>(key);
  if (!value) return std::unexpected(std::move(value.error()));
  auto record = read(*value);
  if (!record) return std::unexpected(unreadable(inv, key, record.error()));
  // *record is an lvalue inside the result, so without the move the record would be copied into
  // the returned value.
  return std::move(*record);
}

// A secret in the plain configuration is refused input; a credential store
// that cannot keep the secret (no usable Secret Service) is the fault that
// says the system keyring is unavailable, its text left in the log.
Answer upsert_failure(const OrvaneError& error) {
  constexpr std::string_view kOperation = "llm.provider_account.upsert";
  // Order of outcomes: Validation gives the validation fault, Internal gives Storage4104 with the
  // source "credentialStore", and any other kind falls through to the redacted display text.
  if (error.kind() == OrvaneError::Kind::Validation) return ipc::validation_fault_answer(kOperation);
  if (error.kind() == OrvaneError::Kind::Internal) {
    logging::warn("orvane::commands::llm_providers", "LLM 账号凭证未能保存",
                  {{"error", io::redaction::redact_sensitive_text(error.detail())}});
    return ipc::fault_answer(ClientFaultV1::for_operation(DesktopErrorCode::Storage4104, kOperation, "credentialStore",
                                                          std::nullopt, std::nullopt));
  }
  return failure(error);
}

// The catalog comes straight from the service without an await and has no error path; only a
// missing service can fail this command.
runtime::Task<Answer> llm_provider_catalog(Invocation inv) {
  auto service = inv.service<LlmProviderService>("service");
  if (!service) co_return service.error();
  auto out = AnswerJson::array();
  for (const auto& entry : (*service)->catalog()) out.push_back(llm::provider::to_json(entry));
  co_return Answer::resolve(std::move(out));
}

runtime::Task<Answer> llm_provider_accounts(Invocation inv) {
  auto service = inv.service<LlmProviderService>("service");
  if (!service) co_return service.error();
  auto accounts = co_await (*service)->list_accounts();
  if (!accounts) co_return failure(accounts.error());
  auto out = AnswerJson::array();
  for (const auto& account : *accounts) out.push_back(llm::provider::to_json(account));
  co_return Answer::resolve(std::move(out));
}

// The request may carry a secret, so it is read through read_record and its failures go to
// upsert_failure.
runtime::Task<Answer> llm_provider_account_upsert(Invocation inv) {
  auto service = inv.service<LlmProviderService>("service");
  if (!service) co_return service.error();
  auto request = read_record(inv, "request", &llm::provider::read_upsert_request);
  if (!request) co_return std::move(request.error());
  auto saved = co_await (*service)->upsert_account(std::move(*request));
  if (!saved) co_return upsert_failure(saved.error());
  co_return Answer::resolve(llm::provider::to_json(*saved));
}

runtime::Task<Answer> llm_provider_account_delete(Invocation inv) {
  auto service = inv.service<LlmProviderService>("service");
  if (!service) co_return service.error();
  auto id = inv.arg<std::string>("accountId");
  if (!id) co_return id.error();
  auto deleted = co_await (*service)->delete_account(std::move(*id));
  if (!deleted) co_return failure(deleted.error());
  co_return Answer::resolve();
}

runtime::Task<Answer> llm_default_route_get(Invocation inv) {
  auto service = inv.service<LlmProviderService>("service");
  if (!service) co_return service.error();
  auto route = co_await (*service)->get_default_route();
  if (!route) co_return failure(route.error());
  // The outer result says whether the read worked, the inner optional whether a route is set. No
  // route is a success without a value, so the check must stay ahead of the double dereference.
  if (!*route) co_return Answer::resolve();
  co_return Answer::resolve(llm::provider::to_json(**route));
}

// Sets or clears the default route: without a route argument the service is called with an empty
// optional.
runtime::Task<Answer> llm_default_route_set(Invocation inv) {
  auto service = inv.service<LlmProviderService>("service");
  if (!service) co_return service.error();
  auto argument = inv.opt_arg<ipc::Json>("route");
  if (!argument) co_return argument.error();
  std::optional<llm::provider::ModelRoute> route;
  // The outer layer, checked above, is the reading of the argument; this one is whether it was
  // given. read_record is not used because it demands the argument, but a refused value is
  // redacted in the same way.
  if (*argument) {
    auto read = llm::provider::read_route(**argument);
    if (!read) co_return unreadable(inv, "route", read.error());
    route = std::move(*read);
  }
  auto stored = co_await (*service)->set_default_route(std::move(route));
  if (!stored) co_return failure(stored.error());
  co_return Answer::resolve();
}

// Unlike the default route, the route is required here, so this command cannot clear a session's
// route.
runtime::Task<Answer> llm_session_route_set(Invocation inv) {
  auto service = inv.service<LlmProviderService>("service");
  if (!service) co_return service.error();
  auto session_id = inv.arg<std::string>("sessionId");
  if (!session_id) co_return session_id.error();
  auto route = read_record(inv, "route", &llm::provider::read_route);
  if (!route) co_return std::move(route.error());
  auto stored = co_await (*service)->update_owned_session_route(std::move(*session_id), std::move(*route));
  if (!stored) co_return failure(stored.error());
  co_return Answer::resolve();
}

// Shares its shape with llm_provider_catalog, but this catalog comes from the sign-in service, is
// awaited and can fail.
runtime::Task<Answer> llm_provider_auth_catalog(Invocation inv) {
  auto service = inv.service<ProviderAuthService>("service");
  if (!service) co_return service.error();
  auto items = co_await (*service)->catalog();
  if (!items) co_return failure(items.error());
  auto out = AnswerJson::array();
  for (const auto& item : *items) out.push_back(agent_runtime::product::to_json(item));
  co_return Answer::resolve(std::move(out));
}

// Common ending of start, check and logout. It takes a reference to the awaited temporary, which
// lives until the call is done, and keeps nothing of it.
Answer status_answer(const Result<agent_runtime::product::ProviderAuthStatus>& status) {
  if (!status) return failure(status.error());
  return Answer::resolve(agent_runtime::product::to_json(*status));
}

runtime::Task<Answer> llm_provider_auth_start(Invocation inv) {
  auto service = inv.service<ProviderAuthService>("service");
  if (!service) co_return service.error();
  auto request = read_record(inv, "request", &agent_runtime::product::read_provider_auth_start_request);
  if (!request) co_return std::move(request.error());
  // An account id decides the path: the existing account is signed in, and a provider id or
  // display name sent along is ignored.
  if (request->account_id)
    co_return status_answer(co_await (*service)->login(std::move(*request->account_id), std::move(request->auth_type)));
  // Without an account id both fields are needed. A provider id alone, for example, is refused
  // here, before the sign-in service is called and before either optional is opened below.
  if (!request->provider_id || !request->display_name)
    co_return failure(OrvaneError::invalid_input("需要账号，或新登录账号的 Provider 与名称"));
  // The auth type is moved on both paths, but only one of them runs per request.
  co_return status_answer(co_await (*service)->login_new_account(
      std::move(*request->provider_id), std::move(*request->display_name), std::move(request->auth_type)));
}

runtime::Task<Answer> llm_provider_auth_check(Invocation inv) {
  auto service = inv.service<ProviderAuthService>("service");
  if (!service) co_return service.error();
  auto id = inv.arg<std::string>("accountId");
  if (!id) co_return id.error();
  co_return status_answer(co_await (*service)->check(std::move(*id)));
}

// Answers the status that the logout returns, so the page needs no separate check afterwards.
runtime::Task<Answer> llm_provider_auth_logout(Invocation inv) {
  auto service = inv.service<ProviderAuthService>("service");
  if (!service) co_return service.error();
  auto id = inv.arg<std::string>("accountId");
  if (!id) co_return id.error();
  co_return status_answer(co_await (*service)->logout(std::move(*id)));
}

constexpr std::string_view kService = "LlmProviderService(service)";
// Both services are bound to the name "service"; the type is what tells them apart. A row must
// therefore use the constant that matches the type its handler asks for.
constexpr std::string_view kAuthService = "ProviderAuthService(service)";

// Rows with kService belong to handlers that ask for LlmProviderService, those with kAuthService
// to the four sign-in handlers. The argument column lists the keys in the order they are read.
constexpr std::array kEntries = {
    ipc::task_command("llm_provider_catalog", &llm_provider_catalog, "", kService, false),
    ipc::task_command("llm_provider_accounts", &llm_provider_accounts, "", kService, false),
    ipc::task_command("llm_provider_account_upsert", &llm_provider_account_upsert, "request", kService, false),
    ipc::task_command("llm_provider_account_delete", &llm_provider_account_delete, "accountId", kService, false),
    ipc::task_command("llm_default_route_get", &llm_default_route_get, "", kService, false),
    ipc::task_command("llm_default_route_set", &llm_default_route_set, "route", kService, false),
    ipc::task_command("llm_session_route_set", &llm_session_route_set, "sessionId,route", kService, false),
    ipc::task_command("llm_provider_auth_catalog", &llm_provider_auth_catalog, "", kAuthService, false),
    ipc::task_command("llm_provider_auth_start", &llm_provider_auth_start, "request", kAuthService, false),
    ipc::task_command("llm_provider_auth_check", &llm_provider_auth_check, "accountId", kAuthService, false),
    ipc::task_command("llm_provider_auth_logout", &llm_provider_auth_logout, "accountId", kAuthService, false),
};

}  // namespace

// The span points at a constant with static lifetime, so callers may keep it.
std::span<const ipc::CommandEntry> entries() { return kEntries; }

}  // namespace orvane::commands::llm_providers

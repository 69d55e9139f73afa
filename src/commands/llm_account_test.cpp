/*
 * Tests a stored provider account against a model and lists the models an account offers. Both
 * commands need the provider service, but the provider gateway is optional: when present it lends
 * its HTTP client, and after a passed test its breaker for that account is reset. Errors of the
 * two provider calls leave through failure(), which redacts them.
 */
#include "commands/llm_account_test.hpp"

#include <array>

#include "commands/command_names.hpp"
#include "http/client.hpp"
#include "io/redaction.hpp"
#include "llm/client/provider_gateway.hpp"
#include "llm/provider/account_test.hpp"
#include "llm/provider/service.hpp"

namespace orvane::commands::llm_account_test {

namespace {

using llm::provider::LlmProviderService;

Answer failure(const OrvaneError& error) { return Answer::reject(io::redaction::redact_sensitive_text(error.display())); }

// The gateway's client when the gateway is up, else one for this call.
std::shared_ptr<http::Client> http_client(const Invocation& inv) {
  // Asked with get() and not service(), so a gateway that is absent is no error here.
  if (auto gateway = inv.state().get<llm::client::ProviderGateway>()) return gateway->shared().http;
  return std::make_shared<http::Client>();
}

runtime::Task<Answer> llm_provider_account_test(Invocation inv) {
  auto service = inv.service<LlmProviderService>("service");
  if (!service) co_return service.error();
  auto a = inv.args<std::string, std::string>("accountId", "modelId");
  if (!a) co_return std::move(a.error());
  auto& [account_id, model_id] = *a;
  // The client is passed as a shared pointer, so the call can hold it whether it is the gateway's
  // or a fresh one.
  auto outcome = co_await llm::provider::test_account(**service, http_client(inv), std::move(account_id), std::move(model_id));
  // Only an outcome that could not be produced ends here. One with result.ok false goes on, skips
  // the breaker reset and is answered as JSON.
  if (!outcome) co_return failure(outcome.error());
  // A passed test is the way back for a target whose breaker tripped.
  if (outcome->result.ok)
    if (auto gateway = inv.state().get<llm::client::ProviderGateway>()) gateway->reset_byok_breaker(*outcome->account);
  co_return Answer::resolve(llm::provider::to_json(outcome->result));
}

runtime::Task<Answer> llm_provider_models(Invocation inv) {
  auto service = inv.service<LlmProviderService>("service");
  if (!service) co_return service.error();
  auto account_id = inv.arg<std::string>("accountId");
  if (!account_id) co_return account_id.error();
  auto names = co_await llm::provider::list_models(**service, http_client(inv), std::move(*account_id));
  if (!names) co_return failure(names.error());
  co_return Answer::resolve(ipc::AnswerJson(*names));
}

// The gateway is not named, since the handlers also work without it.
constexpr std::string_view kService = "LlmProviderService(service)";

constexpr std::array kEntries = {
    ipc::task_command("llm_provider_account_test", &llm_provider_account_test, "accountId,modelId", kService, false),
    ipc::task_command("llm_provider_models", &llm_provider_models, "accountId", kService, false),
};

}  // namespace

std::span<const ipc::CommandEntry> entries() { return kEntries; }

}  // namespace orvane::commands::llm_account_test

/*
 * Tries an account by sending it a very small chat request, and lists the models it offers. Both
 * paths load the account, resolve it to a client with credentials, and then call the provider. A
 * test writes its verdict to the account row, passed or failed, while a listing falls back to the
 * catalog when the provider's list fails. Provider error text is redacted before it goes into a
 * result message or the log.
 */
#include "llm/provider/account_test.hpp"

#include <algorithm>

#include "io/redaction.hpp"
#include "llm/provider/byok_target.hpp"
#include "llm/provider/provider_error.hpp"
#include "llm/provider/service.hpp"
#include "logging/logger.hpp"
#include "storage/engine.hpp"
#include "util/json_record.hpp"

namespace orvane::llm::provider {

namespace cc = chat_client;

namespace {

// A provider's error may quote the key it refused, in any wording.
std::string provider_text(std::string_view text, const std::vector<std::string>& secrets) {
  // Known secrets are replaced first, while they still stand in the text exactly as stored; the
  // general redaction then works on what is left.
  return io::redaction::redact_sensitive_text(io::redaction::redact_known_secrets(text, secrets));
}

}  // namespace

BOOST_DESCRIBE_STRUCT(ProviderTestResult, (),
                      (ok, provider_id, account_id, model_id, latency_ms, error_code, message))

nlohmann::ordered_json to_json(const ProviderTestResult& r) { return util::record_json(r); }

runtime::Task<Result<void>> mark_test_result(LlmProviderService& service, std::string account_id, bool ok,
                                             std::optional<std::string> error_code) {
  // The values follow the order of the placeholders in kMarkTestResultSql: status, error code, id.
  // A null code clears the one left by an earlier failure.
  std::vector<nlohmann::json> params{ok ? "verified" : "failed",
                                     error_code ? nlohmann::json(*error_code) : nlohmann::json(nullptr),
                                     std::move(account_id)};
  // build moves params out, so it can serve just one request.
  auto build = [&](storage::write_actor::Done reply) -> storage::write_actor::WriteOp {
    return storage::write_actor::ExecRawWithParams{std::string(kMarkTestResultSql), std::move(params), std::move(reply)};
  };
  co_return co_await storage::write_actor::request<void>(service.storage().writer(), build);
}

runtime::Task<Result<AccountTestOutcome>> test_account(LlmProviderService& service, std::shared_ptr<http::Client> http,
                                                       std::string account_id, std::string model_id) {
  // The clock starts before the account is read, so the latency covers the lookup and target
  // resolution as well as the chat call.
  auto start = std::chrono::steady_clock::now();
  auto account = co_await service.get_account(account_id);
  // Failures up to the resolved target are returned as errors, with no verdict recorded. From the
  // chat call on, a refusal is a result with ok false, which is recorded.
  if (!account) co_return fail(account.error());
  auto target = co_await resolve_byok_target(service, *account, model_id, std::move(http));
  if (!target) co_return fail(target.error());
  cc::ChatOptions options;
  options.temperature = 0.0;
  options.max_tokens = 8;
  cc::ChatRequest request{{cc::ChatMessage::user("Reply with exactly OK.")}, {}};
  auto answer = co_await target->client->exec_chat(target->model, std::move(request), options);
  auto latency = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());

  ProviderTestResult result{false, account->provider_id, account->id, model_id, latency, std::nullopt, {}};
  if (!answer) {
    result.error_code = std::string(classify_provider_client_error(answer.error().display()));
    result.message = "Provider 连接失败：" + provider_text(answer.error().display(), target->secrets);
  } else if (answer->first_text()) {
    result.ok = true;
    result.message = "Provider 连接成功";
  } else {
    result.error_code = "empty_response";
    result.message = "Provider 返回了空响应";
  }
  // Must come before the return, which moves account away. If the write fails, the caller gets
  // that error and not the test result.
  auto marked = co_await mark_test_result(service, account->id, result.ok, result.error_code);
  if (!marked) co_return fail(marked.error());
  co_return AccountTestOutcome{std::move(result), std::make_shared<ProviderAccountSummary>(std::move(*account))};
}

runtime::Task<Result<std::vector<std::string>>> list_models(LlmProviderService& service,
                                                            std::shared_ptr<http::Client> http, std::string account_id) {
  auto account = co_await service.get_account(account_id);
  if (!account) co_return fail(account.error());
  auto target = co_await resolve_byok_target(service, *account, "", std::move(http));
  if (!target) co_return fail(target.error());
  auto names = co_await target->client->all_model_names(target->adapter_kind, target->endpoint, target->auth);
  if (names) {
    // unique drops only neighbouring duplicates, hence the sort: b, a, b becomes a, b.
    std::sort(names->begin(), names->end());
    names->erase(std::unique(names->begin(), names->end()), names->end());
    co_return std::move(*names);
  }
  logging::warn("orvane::llm::provider", "Provider 模型发现失败，返回维护的推荐模型",
                {{"provider_id", account->provider_id}, {"error", provider_text(names.error().display(), target->secrets)}});
  // A provider the catalog does not know gives an empty list, not an error.
  auto definition = provider_definition(account->provider_id);
  co_return definition ? definition->recommended_models : std::vector<std::string>{};
}

}  // namespace orvane::llm::provider

/*
 * Resolves one account and model id into everything needed for a chat request. The checks run
 * first (enabled, in the catalog, adapter known), then the secret is read, then the endpoint is
 * worked out, and the first failure ends the resolution. The resulting authentication, adapter and
 * bare model name are bound into a resolver that the new chat client owns. The same values are
 * also returned beside the client, together with the secret texts.
 */
#include "llm/provider/byok_target.hpp"

#include <fmt/format.h>

#include "llm/provider/request_urls.hpp"
#include "llm/provider/service.hpp"

namespace orvane::llm::provider {

namespace {

namespace cc = chat_client;

std::vector<std::string> secret_texts(const StringMap& values) {
  std::vector<std::string> out;
  for (const auto& [key, value] : values) out.push_back(value);
  return out;
}

// Covers the six ASCII white-space characters; an empty text counts as blank.
bool blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

const std::string* config_value(const ProviderAccountSummary& account, std::string_view key) {
  auto it = account.non_secret_config.find(std::string(key));
  return it == account.non_secret_config.end() ? nullptr : &it->second;
}

OrvaneError missing_setting(std::string_view key) {
  return OrvaneError::invalid_input(fmt::format("Provider 配置缺少 {}", key));
}

}  // namespace

// Settings are checked in the order base URL, deployment, version, key, so the first one missing
// decides the error. The key needs only to be present; its content isn't examined.
Result<cc::RequestOverride> azure_request_override(const ProviderAccountSummary& account, const StringMap& secret_values) {
  const auto* base_value = config_value(account, "baseUrl");
  if (!base_value || blank(*base_value)) return fail(missing_setting("baseUrl"));
  const std::string& base = *base_value;
  const auto* deployment = config_value(account, "deployment");
  if (!deployment || blank(*deployment)) return fail(missing_setting("deployment"));
  auto version = required_config(account, "apiVersion");
  if (!version) return fail(version.error());
  auto key = secret_values.find("apiKey");
  if (key == secret_values.end()) return fail(OrvaneError::invalid_input("Azure OpenAI API Key 不存在"));

  auto url = azure_chat_completions_url(base, *deployment, *version);
  if (!url) return fail(url.error());
  return cc::RequestOverride{std::move(*url),
                             {{"api-key", key->second}, {"content-type", "application/json"}}};
}

// `service` and `account` are held by reference, so both must stay alive until the task has
// finished.
runtime::Task<Result<ResolvedByokTarget>> resolve_byok_target(LlmProviderService& service,
                                                              const ProviderAccountSummary& account,
                                                              std::string model_id,
                                                              std::shared_ptr<http::Client> http) {
  if (!account.enabled) co_return fail(OrvaneError::invalid_input("LLM Provider 账号已停用"));
  auto definition = provider_definition(account.provider_id);
  if (!definition) co_return fail(OrvaneError::invalid_input("不支持的 LLM Provider"));
  auto kind = adapter_kind_for(account.provider_id);
  if (!kind) co_return fail(kind.error());

  cc::AuthData auth = cc::NoAuth{};
  StringMap secret_values;
  // These two kinds never touch the credential store: `secret_values` stays empty and `auth` stays
  // `NoAuth`. For other kinds, a missing secret is an error.
  if (account.auth_kind != "aws_default_chain" && account.auth_kind != "none") {
    auto secret = service.secrets().get(secret_ref_for(account.id));
    if (!secret) co_return fail(secret.error());
    if (!*secret) co_return fail(OrvaneError::invalid_input("LLM 凭证不存在，请重新填写。"));
    auto payload = read_secret_payload(**secret);
    if (!payload) co_return fail(payload.error());
    secret_values = payload->values;
    // "apiKey" wins over "accessToken". A secret with neither isn't refused here and leaves
    // `NoAuth`.
    if (auto it = secret_values.find("apiKey"); it != secret_values.end()) auth = cc::ApiKey{it->second};
    else if (auto token = secret_values.find("accessToken"); token != secret_values.end()) auth = cc::ApiKey{token->second};
  }
  // Replaces the key chosen above, because the Azure override carries a full URL and its own
  // "api-key" header.
  if (account.provider_id == "azure_openai") {
    auto override_auth = azure_request_override(account, secret_values);
    if (!override_auth) co_return fail(override_auth.error());
    auth = std::move(*override_auth);
  }
  auto endpoint = endpoint_for_account(account);
  if (!endpoint) co_return fail(endpoint.error());
  // The resolver gets the bare name and the result the qualified one: for an `openai` account,
  // "gpt-4.1" becomes "openai::gpt-4.1" in `model`, while the resolver sets "gpt-4.1" on the
  // target.
  auto bare = strip_provider_namespace(model_id);
  auto adapter = *kind;

  // Captures copies, since the client outlives this coroutine's locals. It overwrites whatever
  // authentication, adapter and model the client had picked, but keeps the client's endpoint when
  // the account supplies none.
  cc::TargetResolver resolver = [endpoint = *endpoint, auth, adapter, bare](cc::ServiceTarget target) {
    if (endpoint) target.endpoint = *endpoint;
    target.auth = auth;
    target.kind = adapter;
    target.model = bare;
    return target;
  };
  // `auth` may be moved only now, after the resolver has taken its copy.
  co_return ResolvedByokTarget{*endpoint,
                               std::move(auth),
                               namespaced_model(account.provider_id, model_id),
                               std::move(*definition),
                               std::make_shared<cc::ChatClient>(std::move(http), std::move(resolver)),
                               *kind,
                               secret_texts(secret_values)};
}

}  // namespace orvane::llm::provider

/*
 * Looks up, stores and deletes credentials for a fixed set of routes. Reading, writing and
 * removing first check that the route is served; listing and the preflight get that check by going
 * through read. A read then takes one of two paths under the cache lock: the managed route asks
 * the config service for a token, while other routes try the cache, then the provider service, and
 * gain their Azure deployment before being cached. A result has two levels: an error means the
 * lookup failed, an empty optional means there is no credential.
 */
#include "agent_runtime/adapters/provider_credential_control.hpp"

#include "auth/unicode_text.hpp"
#include "auth/token_refresh.hpp"
#include "config/config_service.hpp"
#include "llm/provider/account_test.hpp"
#include "llm/provider/agent_credentials.hpp"
#include "llm/provider/service.hpp"
#include "logging/logger.hpp"

namespace orvane::agent_runtime::adapters {

namespace {

constexpr std::string_view kTarget = "orvane::agent_runtime::adapters";
constexpr std::string_view kAzureProviderId = "azure-openai-responses";
// The remaining life asked of the managed token: one with 200 seconds left is renewed, one with
// 400 is handed on.
constexpr std::int64_t kManagedMinValiditySeconds = 300;

using control_server::Json;

}  // namespace

ProviderCredentialControl::ProviderCredentialControl(std::shared_ptr<llm::provider::LlmProviderService> provider_service,
                                                     std::shared_ptr<config::ConfigService> config_service,
                                                     std::string model_id, std::set<Route> served_routes)
    : model_id_(std::move(model_id)),
      provider_service_(std::move(provider_service)),
      config_service_(std::move(config_service)),
      served_routes_(std::move(served_routes)) {}

// Both ids must match; the managed provider id with another account is handled as an own-key
// route.
bool ProviderCredentialControl::is_managed(const Route& route) {
  return route.provider_id == kManagedProviderId && route.account_id == kManagedAccountId;
}

Result<void> ProviderCredentialControl::check_served(const Route& route) const {
  if (!served_routes_.contains(route))
    return fail(OrvaneError::security_violation("credential route is not served by this control server"));
  return {};
}

// Adds the deployment map to an Azure credential; other providers, and Azure accounts without a
// "deployment" setting, pass through unchanged. With model "m1" and deployment "prod" the entry
// reads "m1=prod".
runtime::Task<Result<std::optional<Json>>> ProviderCredentialControl::with_azure_deployment(
    const Route& route, std::optional<Json> credential) {
  if (route.provider_id != kAzureProviderId) co_return credential;
  auto account = co_await provider_service_->get_account(route.account_id);
  if (!account) co_return fail(account.error());
  auto deployment = account->non_secret_config.find("deployment");
  if (deployment == account->non_secret_config.end()) co_return credential;
  // With no stored credential the map still has to travel, so it goes into an object that has a
  // type but no key.
  Json value = credential ? std::move(*credential) : Json{{"type", "api_key"}};
  // Must come before the lookup of "env": indexing a JSON string or array by key throws.
  if (!value.is_object()) co_return fail(OrvaneError::invalid_input("Azure Pi credential payload is invalid"));
  // Indexing inserts null when the key is missing, so the next test covers both an absent and a
  // null "env". Other variables already in it are kept.
  auto& env = value["env"];
  if (env.is_null()) env = Json::object();
  if (!env.is_object()) co_return fail(OrvaneError::invalid_input("Azure Pi credential environment is invalid"));
  env["AZURE_OPENAI_DEPLOYMENT_NAME_MAP"] = model_id_ + "=" + deployment->second;
  co_return std::optional<Json>(std::move(value));
}

runtime::Task<Result<std::optional<Json>>> ProviderCredentialControl::read_locked(const Route& route) {
  if (is_managed(route)) {
    // Read afresh each time, so an expired token is never handed on; a
    // signed-out account has nothing to refresh.
    const auto settings = config_service_->get();
    const auto& current = settings.device_token;
    // A blank token counts as signed out. The answer is empty rather than an error, so list skips
    // the route and ensure_available turns it into a failure.
    if (!current || auth::is_blank(*current)) co_return std::optional<Json>{};
    // Without a refresh token (the release check's transient token) there is
    // nothing to refresh with: the token is handed on as it is.
    if (!settings.refresh_token || auth::is_blank(*settings.refresh_token))
      co_return std::optional<Json>(Json{{"type", "api_key"}, {"key", *current}});
    auto refreshed = co_await orvane::auth::refresh_auth_tokens_with_min_validity(*config_service_,
                                                                                    kManagedMinValiditySeconds);
    if (!refreshed) co_return fail(refreshed.error());
    // Fetched again because `settings` is a copy from before the refresh and would still give the
    // old token. The account may also have lost its token while this coroutine was suspended,
    // hence the second blank check.
    auto token = config_service_->get().device_token;
    if (!token || auth::is_blank(*token)) co_return std::optional<Json>{};
    co_return std::optional<Json>(Json{{"type", "api_key"}, {"key", *token}});
  }
  // Cached values already carry the Azure deployment, so a hit asks neither the account nor the
  // secret store.
  if (auto cached = credential_cache_.find(route); cached != credential_cache_.end())
    co_return std::optional<Json>(cached->second);
  auto credential = co_await provider_service_->read_pi_credential(route.provider_id, route.account_id);
  if (!credential) co_return fail(credential.error());
  auto shaped = co_await with_azure_deployment(route, std::move(*credential));
  if (!shaped) co_return fail(shaped.error());
  // Only a present credential is cached; a route without one is looked up again on the next read.
  if (*shaped) credential_cache_[route] = **shaped;
  co_return std::move(*shaped);
}

runtime::Task<Result<std::optional<Json>>> ProviderCredentialControl::read(Route route) {
  if (auto served = check_served(route); !served) co_return fail(served.error());
  // Held across the whole load, so of two concurrent reads of an uncached route the second finds
  // what the first stored.
  auto guard = co_await cache_mutex_.lock();
  co_return co_await read_locked(route);
}

// Takes the lock separately for each route through read. The first error ends the whole listing;
// routes without a credential are left out, so the result can be shorter than the request.
runtime::Task<Result<std::vector<control_server::CredentialMetadata>>> ProviderCredentialControl::list(
    std::vector<Route> routes) {
  std::vector<control_server::CredentialMetadata> out;
  for (auto& route : routes) {
    auto credential = co_await read(route);
    if (!credential) co_return fail(credential.error());
    if (!*credential) continue;
    auto type = (*credential)->find("type");
    bool named = (*credential)->is_object() && type != (*credential)->end() && type->is_string();
    // read received its own copy of the route, so the id can be moved out here. Only the provider
    // id and type are listed, never the key; a credential without a string "type" is listed as
    // "api_key".
    out.push_back({std::move(route.provider_id), named ? type->get<std::string>() : "api_key"});
  }
  co_return out;
}

runtime::Task<Result<void>> ProviderCredentialControl::write(Route route, Json credential) {
  if (auto served = check_served(route); !served) co_return fail(served.error());
  if (is_managed(route)) co_return fail(OrvaneError::security_violation("Orvane managed token is host-owned"));
  // Checked before the lock is taken, so a malformed credential never reaches the store or holds
  // up other callers.
  if (auto valid = llm::provider::validate_pi_credential(credential); !valid) co_return fail(valid.error());
  auto guard = co_await cache_mutex_.lock();
  auto written = co_await provider_service_->write_pi_credential(route.provider_id, route.account_id,
                                                                 std::move(credential));
  if (!written) co_return fail(written.error());
  // Erased rather than replaced, because the next read must add the Azure deployment again. A
  // failed write returns earlier and leaves the cached entry in place.
  credential_cache_.erase(route);
  co_return Result<void>{};
}

runtime::Task<Result<void>> ProviderCredentialControl::remove(Route route) {
  if (auto served = check_served(route); !served) co_return fail(served.error());
  if (is_managed(route))
    co_return fail(OrvaneError::security_violation("Orvane managed token cannot be removed by the runtime"));
  auto guard = co_await cache_mutex_.lock();
  auto deleted = co_await provider_service_->delete_pi_credential(route.provider_id, route.account_id);
  // A failed delete stops here, before the account is marked as missing its credential.
  if (!deleted) co_return fail(deleted.error());
  // The secret is gone even when this fails; the failure is reported.
  auto marked = co_await llm::provider::mark_test_result(*provider_service_, route.account_id, false,
                                                         std::string("credential_missing"));
  if (!marked) co_return fail(marked.error());
  credential_cache_.erase(route);
  co_return Result<void>{};
}

// Runs a full read, so for an own-key route success also leaves the credential cached for the
// reads that follow.
runtime::Task<Result<void>> ProviderCredentialControl::ensure_available(Route route) {
  const bool managed = is_managed(route);
  auto credential = co_await read(route);
  if (!credential) {
    if (managed) co_return fail(credential.error());
    // Only the error's category is logged, and the caller gets a general message in place of the
    // original error; managed errors are passed on as they are.
    logging::warn(kTarget, "selected provider credential preflight failed",
                  {{"operation", "agent.runtime.credential_preflight"},
                   {"source_kind", credential.error().diagnostic_category()}});
    co_return fail(
        OrvaneError::runtime_unavailable("selected provider credential cannot be read from the system credential store"));
  }
  if (!*credential)
    co_return fail(OrvaneError::runtime_unavailable(managed ? "managed provider credential is unavailable"
                                                            : "selected provider credential is unavailable"));
  co_return Result<void>{};
}

}  // namespace orvane::agent_runtime::adapters

// LlmProviderService: the provider accounts, the model routes and their
// resolution, and the agent credential kept in an account's secret. One
// instance lives in the application state. Reads use the read pool, writes the
// write actor; it holds no lock. The database and the credential store are
// kept in step: a save stores the secret first and puts the previous one back
// when the row cannot be written; a delete removes the secret first and keeps
// the row when that fails.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/fwd.hpp"
#include "contracts/error.hpp"
#include "llm/provider/accounts.hpp"
#include "llm/provider/catalog.hpp"
#include "llm/provider/model_routes.hpp"
#include "llm/provider/secret_store.hpp"
#include "runtime/runtime.hpp"
#include "storage/fwd.hpp"

namespace orvane::llm::provider {

class LlmProviderService {
 public:
  // `config` tells whose chat sessions the page may change.
  LlmProviderService(std::shared_ptr<storage::StorageEngine> storage, std::shared_ptr<LlmSecretStore> secrets,
                     std::shared_ptr<config::ConfigService> config);

  std::vector<ProviderDefinition> catalog() const { return provider_catalog(); }

  // Accounts.
  runtime::Task<Result<std::vector<ProviderAccountSummary>>> list_accounts();
  runtime::Task<Result<ProviderAccountSummary>> get_account(std::string id);
  // The page's save. An existing account is never turned into an agent
  // sign-in account; a sign-in account may only be saved again as what it is.
  // The page's save: catalog accounts, and changes to a sign-in account that
  // exists; a new sign-in account comes only from create_signin_account.
  runtime::Task<Result<ProviderAccountSummary>> upsert_account(UpsertProviderAccountRequest request);
  // A new agent sign-in account, made by the provider sign-in flow once the
  // sign-in helper offers the provider and method.
  runtime::Task<Result<ProviderAccountSummary>> create_signin_account(std::string provider_id,
                                                                      std::string display_name,
                                                                      std::string auth_kind);
  runtime::Task<Result<void>> delete_account(std::string id);
  ProviderAccountSummary with_secret_presence(ProviderAccountSummary account) const;

  // Routes.
  runtime::Task<Result<void>> validate_activatable_route(ModelRoute route);
  runtime::Task<Result<std::optional<ModelRoute>>> get_default_route();
  runtime::Task<Result<void>> set_default_route(std::optional<ModelRoute> route);
  // Any session, whoever owns it: for the back end's own callers.
  runtime::Task<Result<void>> update_session_route(std::string session_id, ModelRoute route);
  // Only a session of the signed-in owner (ownerless ones when signed out);
  // another owner's session is left as a missing one is: unchanged.
  runtime::Task<Result<void>> update_owned_session_route(std::string session_id, ModelRoute route);
  runtime::Task<Result<ModelRoute>> resolve_route(std::optional<ModelRoute> requested);
  // By the metadata key "session_id"; a session without a route takes the
  // default route, which is then written into it.
  runtime::Task<Result<ModelRoute>> resolve_route_for_metadata(std::optional<StringMap> metadata);

  // The agent credential of an account, for the agent's control socket; each
  // refuses an account whose agent provider name is not `pi_provider`.
  runtime::Task<Result<std::optional<nlohmann::json>>> read_pi_credential(std::string pi_provider,
                                                                          std::string account_id);
  runtime::Task<Result<void>> write_pi_credential(std::string pi_provider, std::string account_id,
                                                  nlohmann::json credential);
  runtime::Task<Result<void>> delete_pi_credential(std::string pi_provider, std::string account_id);

  LlmSecretStore& secrets() const { return *secrets_; }
  storage::StorageEngine& storage() const { return *storage_; }

 private:
  runtime::Task<Result<ProviderAccountSummary>> save_account(UpsertProviderAccountRequest request);
  runtime::Task<Result<std::vector<ProviderAccountSummary>>> query_accounts(std::optional<std::string> id);
  runtime::Task<Result<void>> write_session_route(std::string session_id, ModelRoute route, bool owned);
  // The account's secret document; nothing when no item exists.
  Result<std::optional<ProviderSecretPayload>> read_payload(const std::string& account_id) const;

  std::shared_ptr<storage::StorageEngine> storage_;
  std::shared_ptr<LlmSecretStore> secrets_;
  std::shared_ptr<config::ConfigService> config_;
};

}  // namespace orvane::llm::provider

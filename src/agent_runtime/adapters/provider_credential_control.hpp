// The provider credentials a control server serves, in the agent's format:
// own-key routes from the provider accounts and their secrets, the managed
// route ("orvane" / "__orvane_managed__") from the signed-in account's device
// token. Invariants:
// - A backend serves only the routes it was built with; any other route is a
//   security violation, whatever the method.
// - The managed token is refreshed when it would expire within 300 s and read
//   afresh on every read; it is never cached, written or deleted.
// - Own-key credentials are cached per route until a write or delete of that
//   route; reads, writes and deletes run one at a time under the cache lock,
//   so a read can never cache a credential that a write is replacing.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "agent_runtime/control_protocol.hpp"
#include "config/fwd.hpp"
#include "llm/fwd.hpp"
#include "runtime/async_mutex.hpp"

namespace orvane::agent_runtime::adapters {

inline constexpr std::string_view kManagedProviderId = "orvane";
inline constexpr std::string_view kManagedAccountId = "__orvane_managed__";

class ProviderCredentialControl final : public control_server::CredentialControlBackend {
 public:
  using Route = control_server::CredentialRoute;

  // `model_id` builds the Azure deployment map (empty without a model);
  // `served_routes` are the only routes this backend answers for.
  ProviderCredentialControl(std::shared_ptr<llm::provider::LlmProviderService> provider_service,
                            std::shared_ptr<config::ConfigService> config_service, std::string model_id,
                            std::set<Route> served_routes);

  static bool is_managed(const Route& route);

  // The binding's preflight: fails unless the route has a readable credential.
  runtime::Task<Result<void>> ensure_available(Route route);

  runtime::Task<Result<std::optional<control_server::Json>>> read(Route route) override;
  runtime::Task<Result<std::vector<control_server::CredentialMetadata>>> list(std::vector<Route> routes) override;
  runtime::Task<Result<void>> write(Route route, control_server::Json credential) override;
  runtime::Task<Result<void>> remove(Route route) override;

 private:
  Result<void> check_served(const Route& route) const;
  // With the cache lock held.
  runtime::Task<Result<std::optional<control_server::Json>>> read_locked(const Route& route);
  runtime::Task<Result<std::optional<control_server::Json>>> with_azure_deployment(
      const Route& route, std::optional<control_server::Json> credential);

  std::string model_id_;
  std::shared_ptr<llm::provider::LlmProviderService> provider_service_;
  std::shared_ptr<config::ConfigService> config_service_;
  std::set<Route> served_routes_;
  runtime::AsyncMutex cache_mutex_;
  std::map<Route, control_server::Json> credential_cache_;
};

}  // namespace orvane::agent_runtime::adapters

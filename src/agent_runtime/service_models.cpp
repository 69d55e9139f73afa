// The provider and model side of a binding: the provider list the page
// offers, the models an agent can use, the model switch within a provider
// (a rebind) and the agent's thinking level. Changing the provider itself is
// a route change through `set_route`.
#include <algorithm>

#include "agent_runtime/service_models.hpp"

#include "agent_runtime/service_binding.hpp"
#include "agent_runtime/service_session.hpp"
#include "http/client.hpp"
#include "llm/provider/account_test.hpp"
#include "llm/provider/agent_credentials.hpp"
#include "llm/provider/service.hpp"

namespace orvane::agent_runtime::service {

using nlohmann::json;

// Lists the managed provider first and always as available, then the catalog in its own order. A
// failed account lookup fails the whole list.
runtime::Task<Result<std::vector<product::AgentProviderSummary>>> Models::provider_summaries() {
  auto accounts = co_await providers_->list_accounts();
  if (!accounts) co_return fail(accounts.error());
  std::vector<product::AgentProviderSummary> out;
  out.push_back({std::string(llm::provider::kManagedProviderId), "Orvane", true, {},
                 {"streaming", "tool_calling", "reasoning", "usage"}});
  for (const auto& provider : providers_->catalog()) {
    product::AgentProviderSummary summary{provider.id, provider.display_name, false, provider.recommended_models, {}};
    // One account must meet all three conditions: an enabled but unverified account plus a
    // verified but disabled one leave the provider unavailable.
    summary.available = std::any_of(accounts->begin(), accounts->end(), [&](const auto& account) {
      return account.provider_id == provider.id && account.enabled && account.verification_status == "verified";
    });
    for (auto capability : provider.capabilities)
      summary.capabilities.emplace_back(llm::provider::capability_text(capability));
    out.push_back(std::move(summary));
  }
  co_return out;
}

// Takes the models from the first source that applies: the bound agent process, then the given
// account, then the catalog's recommendations. An error from the bound process is returned and
// does not fall through to the next source.
runtime::Task<Result<std::vector<std::string>>> Models::available_models(
    std::string provider_id, std::optional<std::string> account_id) {
  // The process lookup and the filter on its answer use the canonical id; the catalog search at
  // the end compares the id as the caller passed it.
  const std::string provider = llm::provider::canonical_pi_provider_id(provider_id);
  std::optional<supervisor::PiProcessKey> key = co_await binding_.bound_process(provider, account_id);
  if (key) {
    auto answer = co_await binding_.official_for(*key, "get_available_models", json::object());
    if (!answer) co_return fail(answer.error());
    std::vector<std::string> ids;
    const json models = data_field(*answer, "models");
    if (models.is_array()) {
      for (const auto& model : models) {
        if (!model.is_object()) continue;
        auto owner = model.find("provider");
        auto id = model.find("id");
        // Only models owned by the requested provider are kept, and entries without a text id are
        // skipped. An answer without a model array gives an empty list, not an error.
        if (owner != model.end() && *owner == provider && id != model.end() && id->is_string())
          ids.push_back(id->get<std::string>());
      }
    }
    // `unique` drops only neighbouring duplicates, so the sort must come first: b, a, b becomes a,
    // b, b and then a, b.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    co_return ids;
  }
  if (account_id) {
    auto http = std::make_shared<http::Client>();
    co_return co_await llm::provider::list_models(*providers_, std::move(http), std::move(*account_id));
  }
  for (const auto& definition : providers_->catalog())
    if (definition.id == provider_id) co_return definition.recommended_models;
  // A provider the catalog does not know gives an empty list instead of an error.
  co_return std::vector<std::string>{};
}

// Static with a shared pointer, so the coroutine itself keeps the binding object alive while it is
// suspended.
runtime::Task<Result<void>> Models::set_model(std::shared_ptr<Binding> service, std::string session_id,
                                              std::string provider_id, std::string model_id) {
  auto binding = co_await service->require_binding(session_id);
  if (!binding) co_return fail(binding.error());
  // The given id is made canonical before the comparison, because the process key is matched in
  // that form. An alias of the current provider therefore passes.
  if (llm::provider::canonical_pi_provider_id(provider_id) != binding->process_key.provider_id)
    co_return fail(OrvaneError::validation(
        "changing Provider requires rebuilding the Pi runtime with agent_provider_route_set"));
  // Starting from a copy of the current route keeps its other fields; only the provider and model
  // ids are replaced before the rebind.
  llm::provider::ModelRoute route = binding->binding.model_route;
  route.provider_id = std::move(provider_id);
  route.model_id = std::move(model_id);
  auto rebound = co_await Binding::set_route(std::move(service), std::move(session_id), std::move(route));
  if (!rebound) co_return fail(rebound.error());
  co_return Result<void>{};
}

// The level is normalized before it is sent, so an invalid one never reaches the agent. The state
// is read after the change, and an error from that read is returned although the level is already
// set.
runtime::Task<Result<product::AgentSessionState>> Models::set_thinking_level(std::string session_id,
                                                                             std::string level) {
  auto binding = co_await binding_.require_binding(session_id);
  if (!binding) co_return fail(binding.error());
  auto normalized = normalize_thinking_level(level);
  if (!normalized) co_return fail(normalized.error());
  json params{{"level", *normalized}};
  auto set = co_await binding_.official_for(binding->process_key, "set_thinking_level", std::move(params));
  if (!set) co_return fail(set.error());
  co_return co_await sessions_.session_state(std::move(session_id));
}

}  // namespace orvane::agent_runtime::service

// Providers and models of a binding: the provider list the page offers, the
// models an agent can use, the model switch within a provider (a rebind) and
// the agent's thinking level. Changing the provider itself is a route change
// through the binding. No state of its own.
#pragma once

#include "agent_runtime/service_types.hpp"

namespace orvane::agent_runtime::service {

class Binding;
class Sessions;

class Models {
 public:
  Models(std::shared_ptr<llm::provider::LlmProviderService> providers, Binding& binding, Sessions& sessions)
      : providers_(std::move(providers)), binding_(binding), sessions_(sessions) {}

  runtime::Task<Result<std::vector<product::AgentProviderSummary>>> provider_summaries();
  runtime::Task<Result<std::vector<std::string>>> available_models(std::string provider_id,
                                                                   std::optional<std::string> account_id);
  static runtime::Task<Result<void>> set_model(std::shared_ptr<Binding> binding, std::string session_id,
                                               std::string provider_id, std::string model_id);
  runtime::Task<Result<product::AgentSessionState>> set_thinking_level(std::string session_id, std::string level);

 private:
  std::shared_ptr<llm::provider::LlmProviderService> providers_;
  Binding& binding_;
  Sessions& sessions_;
};

}  // namespace orvane::agent_runtime::service

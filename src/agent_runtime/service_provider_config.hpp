// Provider configuration: the provider documents an agent process gets at
// launch (which account stands behind each provider, the entries of own-key
// OpenAI-compatible providers, the managed cloud proxy). It reads the cached
// settings and holds no state; no secret is ever written into a document.
#pragma once

#include "agent_runtime/service_types.hpp"

namespace orvane::agent_runtime::service {

class ProviderConfig {
 public:
  explicit ProviderConfig(std::shared_ptr<config::ConfigService> config) : config_(std::move(config)) {}

  // The managed cloud proxy's provider entry for one chat session.
  nlohmann::json managed_provider_config(std::string_view chat_session_id,
                                         const llm::provider::ModelRoute& route) const;
  // The documents of a launch for this route; `account` is the route's own-key
  // account when one was found.
  Result<ProviderDocuments> provider_documents(std::string_view chat_session_id, const llm::provider::ModelRoute& route,
                                               const llm::provider::ProviderAccountSummary* account) const;

 private:
  std::shared_ptr<config::ConfigService> config_;
};

}  // namespace orvane::agent_runtime::service

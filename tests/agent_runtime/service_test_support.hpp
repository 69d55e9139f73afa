// An agent runtime service over a real database file, the in-memory
// credential store, a tool registry (empty until a test registers one) and a
// fake shell that records every event; with direct SQL access for arranging and reading rows.
#pragma once

#include <memory>

#include "agent_runtime/service.hpp"
#include "fakes/fake_shell.hpp"
#include "llm/provider/provider_test_support.hpp"
#include "tools/registry/default_tool_registry.hpp"

namespace orvane::agent_runtime::testing {

class ServiceFixture {
 public:
  explicit ServiceFixture(runtime::Runtime& rt) : providers(rt) {}

  // Made on first use, so that a test can arrange rows before the first lease pass.
  std::shared_ptr<service::AgentRuntimeService> service() {
    if (!service_) {
      service_ = service::AgentRuntimeService::create({rt(), shell}, providers.storage, providers.service,
                                                      providers.config, registry);
    }
    return service_;
  }

  std::vector<nlohmann::ordered_json> events_named(std::string_view name) {
    std::lock_guard lock(shell.mutex);
    std::vector<nlohmann::ordered_json> out;
    for (const auto& [event, payload] : shell.events)
      if (event == name) out.push_back(payload);
    return out;
  }

  runtime::Runtime& rt() { return providers.runtime(); }

  llm::provider::testing::ProviderFixture providers;
  orvane::testing::FakeShell shell;
  std::shared_ptr<tools::registry::DefaultToolRegistry> registry = tools::registry::DefaultToolRegistry::create();

 private:
  std::shared_ptr<service::AgentRuntimeService> service_;
};

}  // namespace orvane::agent_runtime::testing

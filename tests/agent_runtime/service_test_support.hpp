// An agent runtime service over a real database file, the in-memory
// credential store, a tool registry (empty until a test registers one) and a
// fake shell that records every event; with direct SQL access for arranging and reading rows.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "agent_runtime/service.hpp"
#include "fakes/fake_shell.hpp"
#include "ipc/dispatch_harness.hpp"
#include "llm/provider/provider_test_support.hpp"
#include "support/node_runtime.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"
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

// The service in the dispatcher's state with the build's managed Node
// runtime: one data folder for the suite, its runtime the build's shared one,
// and per test a resources folder (ORVANE_RESOURCE_DIR) holding the build's
// Node runtime, beside which a test lays out its "agent-runtime". `Suite` is
// the deriving fixture, so each has a data folder of its own.
template <typename Suite>
class AgentServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static orvane::testing::TempDir data;
    data_dir_ = data.path();
    orvane::testing::link_shared_node_runtime(data_dir_);
  }

  void SetUp() override {
    std::filesystem::create_directories(resources());
    std::filesystem::create_directory_symlink(orvane::testing::build_resources() / "platform-node-runtime",
                                              resources() / "platform-node-runtime");
    f.shell.data_dir = data_dir_;
  }

  std::filesystem::path resources() const { return dir_.path() / "resources"; }

  static inline std::filesystem::path data_dir_;
  orvane::testing::TempDir dir_;
  orvane::testing::ScopedEnv resource_env_{"ORVANE_RESOURCE_DIR", resources().string()};
  orvane::testing::DispatchHarness harness;
  ServiceFixture f{harness.runtime()};
};

}  // namespace orvane::agent_runtime::testing

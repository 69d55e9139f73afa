// The base of the fixtures that run real MCP servers: the market fixture with
// the real secret store, a real tool registry, MCP managers for the reference
// servers, and the names of the tools the registry offers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mcp/manager.hpp"
#include "mcp/market/secret_test_support.hpp"
#include "mcp/sdk_client/sdk_client.hpp"
#include "tools/registry/default_tool_registry.hpp"

namespace orvane::testing {

class McpLiveTest : public McpMarketSecretTest {
 protected:
  // A manager that publishes its servers' tools to `target`.
  std::shared_ptr<mcp::SharedMcpManager> live_manager(std::shared_ptr<tools::registry::ToolRegistry> target) {
    mcp::sdk_client::SdkClientOptions options;
    options.resolver.blocking = harness.runtime().blocking().get_executor();
    return std::make_shared<mcp::SharedMcpManager>(
        mcp::McpManager(std::move(target), mcp::sdk_client::sdk_client_factory(std::move(options))));
  }

  // So that no child outlives its test.
  void disconnect_all(mcp::SharedMcpManager& live) {
    for (const auto& name : run(live.manager.list_connected())) (void)run(live.manager.disconnect_server(name));
  }

  // Names of the offered tools that begin with `prefix`.
  std::vector<std::string> tools(const std::string& prefix) {
    std::vector<std::string> names;
    auto listed = run(registry->list());
    EXPECT_TRUE(listed.has_value());
    if (listed)
      for (const auto& tool : *listed)
        if (tool.name.starts_with(prefix)) names.push_back(tool.name);
    return names;
  }

  std::shared_ptr<tools::registry::DefaultToolRegistry> registry = tools::registry::DefaultToolRegistry::create();
};

}  // namespace orvane::testing

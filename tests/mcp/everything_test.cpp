// The reference MCP server through the manager and the tool registry, over
// each of the three transports.
#include <gtest/gtest.h>

#include "fakes/block_on.hpp"
#include "mcp/manager.hpp"
#include "mcp/sdk_client/sdk_client.hpp"
#include "mcp/mcp_peers.hpp"
#include "support/stand_in_processes.hpp"
#include "tools/registry/default_tool_registry.hpp"

namespace orvane::mcp {
namespace {

using fakes::block_on;
using nlohmann::json;

// Each test builds its own runtime, registry and manager and drives the asynchronous calls from
// the test thread through block_on. The tests differ in the transport they hand to round_trip.
class McpEverything : public ::testing::Test {
 protected:
  // The manager sits in an optional because its client factory needs the blocking executor of rt,
  // which is put into the options first.
  McpEverything() {
    sdk_client::SdkClientOptions options;
    options.resolver.blocking = rt.blocking().get_executor();
    manager.emplace(registry, sdk_client::sdk_client_factory(options));
  }
  // A test may end with its server still connected, as the SSE and HTTP ones do. It is
  // disconnected here, in the destructor body, while manager and rt still exist.
  ~McpEverything() override {
    for (const auto& name : block_on(rt, manager->list_connected())) block_on(rt, manager->disconnect_server(name));
  }

  // Asks the registry and not the manager, so it tells whether a tool is published. Registry names
  // have the form mcp__server__tool with hyphens turned into underscores: get-sum becomes
  // mcp__everything__get_sum.
  bool offered(const std::string& name) {
    auto tools = block_on(rt, registry->list());
    return std::ranges::any_of(*tools, [&](const tools::RegisteredTool& t) { return t.name == name; });
  }

  // Prepare, check hidden, commit, check visible, and one get_sum round trip.
  void round_trip(McpServerConfig config) {
    // Preparing already yields the tool snapshot but publishes nothing; the tools appear with the
    // commit. A failed ASSERT leaves this function alone, and the calling test goes on after it.
    auto activation = block_on(rt, manager->prepare_server_activation(std::move(config)));
    ASSERT_TRUE(activation) << activation.error().display();
    EXPECT_EQ(activation->snapshot.tools.size(), 13u);
    EXPECT_FALSE(offered("mcp__everything__get_sum"));
    // The activation is moved into the commit, so its snapshot has to be checked before this line.
    auto committed = block_on(rt, manager->commit_server_activation(std::move(*activation)));
    ASSERT_TRUE(committed) << committed.error().display();
    EXPECT_TRUE(offered("mcp__everything__get_sum"));

    // Two results are checked: the outer one says that the call gave an answer, success is the
    // flag inside it. The output is the whole result object with content and isError, not just the
    // text.
    auto result = block_on(rt, registry->execute("mcp__everything__get_sum", "call-1", json{{"a", 2}, {"b", 3}}));
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_TRUE(result->success) << result->error.value_or("");
    EXPECT_EQ(result->output, json::parse(R"({"content":[{"type":"text","text":"The sum of 2 and 3 is 5."}],"isError":false})"));
  }

  // Members are destroyed in reverse order, so the manager goes first and the runtime last. Keep
  // rt declared above the two others.
  runtime::Runtime rt{2};
  std::shared_ptr<tools::registry::DefaultToolRegistry> registry = tools::registry::DefaultToolRegistry::create();
  std::optional<McpManager> manager;
};

TEST_F(McpEverything, StdioToolsArePublishedWithTheirCapabilities) {
  // Has to exist before round_trip starts the server. Made later, the empty descriptor list
  // expected below would prove nothing.
  const orvane::testing::InheritableDescriptors held;
  round_trip({"everything", StdioTransport{"node", {testing::everything_js(), "stdio"}, std::nullopt}, false,
              std::nullopt, McpToolSecurityPolicy::AllAsk});
  // The server holds its standard streams and what it opened itself: nothing this process holds.
  const auto server = orvane::testing::process_with(testing::everything_js() + " stdio", ::getpid());
  ASSERT_TRUE(server);
  EXPECT_EQ(orvane::testing::inherited_descriptors(*server), std::vector<std::string>{});

  // The capability id keeps the server's own spelling, get-sum, unlike the registry name with its
  // underscore.
  auto node = block_on(rt, registry->get_capability_node("mcp::everything::get-sum"));
  ASSERT_TRUE(node);
  EXPECT_EQ(node->capability_version, "2.0.0");
  EXPECT_EQ(node->runtime.kind, "mcp");
  // The configuration says AllAsk, yet echo needs no approval while the logging toggle does, so
  // the policy alone does not decide.
  EXPECT_FALSE(*block_on(rt, registry->requires_approval("mcp__everything__echo")));
  EXPECT_TRUE(*block_on(rt, registry->requires_approval("mcp__everything__toggle_simulated_logging")));

  // The manager takes the server's own tool name. A count of 1 gives two content items, and the
  // link is the second, carried as JSON inside a text item.
  auto links = block_on(rt, manager->call_tool("everything", "get-resource-links", json{{"count", 1}}));
  ASSERT_TRUE(links) << links.error().display();
  ASSERT_EQ(links->content.size(), 2u);
  auto link = json::parse(std::get<TextContent>(links->content[1]).text);
  EXPECT_EQ(link["type"], "resource_link");

  // Arguments must be a JSON object. The message ends with the refused value, here the empty
  // array.
  auto bad = block_on(rt, manager->call_tool("everything", "echo", json::array()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "非法输入: MCP 工具参数必须是对象: []");

  // The refused call has not cost the connection. After the disconnect the tool leaves the
  // registry, and a direct call names the missing server.
  EXPECT_EQ(block_on(rt, manager->list_connected()), std::vector<std::string>{"everything"});
  ASSERT_TRUE(block_on(rt, manager->disconnect_server("everything")));
  EXPECT_FALSE(offered("mcp__everything__echo"));
  auto gone = block_on(rt, manager->call_tool("everything", "echo", json{{"message", "x"}}));
  EXPECT_EQ(gone.error().display(), "非法输入: MCP 服务器未连接: everything");
}

TEST_F(McpEverything, EnvironmentIsTheAllowListPlusTheConfiguredVariables) {
  ::setenv("ORVANE_MCP_TEST_LEAK", "leaked", 1);
  // The extra first folder makes this PATH differ from the inherited one, so finding it in the
  // server proves that the configured value wins. The real PATH stays behind it so that node can
  // still be found.
  const std::string path = std::string("/orvane/not-there:") + std::getenv("PATH");
  round_trip({"everything", StdioTransport{"node", {testing::everything_js(), "stdio"}, std::nullopt}, false,
              StringMap{{"PATH", path}, {"EXTRA_SETTING", "on"}}, McpToolSecurityPolicy::AllAsk});
  // The answer is fetched before the unsetenv and checked after it, so a failing ASSERT_TRUE
  // cannot leave the variable set for later tests.
  auto env = block_on(rt, manager->call_tool("everything", "get-env", json::object()));
  ::unsetenv("ORVANE_MCP_TEST_LEAK");
  ASSERT_TRUE(env) << env.error().display();
  auto vars = json::parse(std::get<TextContent>(env->content.at(0)).text);
  EXPECT_FALSE(vars.contains("ORVANE_MCP_TEST_LEAK"));
  EXPECT_EQ(vars["PATH"], path);
  EXPECT_EQ(vars["EXTRA_SETTING"], "on");
}

TEST_F(McpEverything, LegacySse) {
  // This object lives until the end of the test body, so it is gone before the fixture's
  // destructor disconnects the client.
  testing::EverythingHttp server(rt.executor(), "sse");
  round_trip({"everything", SseTransport{server.url("/sse"), {}}, false, std::nullopt, McpToolSecurityPolicy::AllAsk});
}

TEST_F(McpEverything, StreamableHttp) {
  testing::EverythingHttp server(rt.executor(), "streamableHttp");
  round_trip({"everything", StreamableHttpTransport{server.url("/mcp"), std::nullopt, {}}, false, std::nullopt,
              McpToolSecurityPolicy::AllAsk});
}

}  // namespace
}  // namespace orvane::mcp

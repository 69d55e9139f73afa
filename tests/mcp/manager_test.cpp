// Two-phase activation against the scripted server: discovery limits, alias
// rules, conflicts with other sources and a commit whose publication fails.
#include <gtest/gtest.h>

#include <atomic>

#include "fakes/block_on.hpp"
#include "mcp/manager.hpp"
#include "mcp/mcp_peers.hpp"
#include "mcp/sdk_client/sdk_client.hpp"
#include "storage/storage_test_support.hpp"
#include "support/forwarding_tool_registry.hpp"
#include "tools/handler.hpp"
#include "tools/registry/default_tool_registry.hpp"

namespace orvane::mcp {
namespace {

using fakes::block_on;
using nlohmann::json;

// The real registry whose publish_source can be made to fail.
class FlakyPublishRegistry final : public orvane::testing::ForwardingToolRegistry {
 public:
  std::atomic<int> publish_failures = 0;  // the next this many publications fail

  // The refusal comes back before the inner registry is called, so a refused publication changes
  // nothing there. Each refusal lowers the counter by one: a test that sets 2 gets two refusals,
  // and the third call reaches the real registry.
  runtime::Task<Result<void>> publish_source(std::string tag) override {
    if (publish_failures > 0) {
      --publish_failures;
      co_return fail(OrvaneError::internal("publish refused"));
    }
    co_return co_await inner().publish_source(std::move(tag));
  }
};

// Members are destroyed in reverse order: the manager first, then the registry, and the runtime
// they work on last. Keep the declarations in this order.
class McpManagerTest : public ::testing::Test {
 protected:
  // The manager is an optional because its client factory needs options built from the runtime's
  // blocking executor, which this body fills in first.
  McpManagerTest() {
    sdk_client::SdkClientOptions options;
    options.resolver.blocking = rt.blocking().get_executor();
    manager.emplace(registry, sdk_client::sdk_client_factory(options));
  }
  // Disconnecting needs a working runtime and manager, so it happens in the destructor body,
  // before any member is destroyed. The names are a returned list, which the disconnects do not
  // alter during the loop.
  ~McpManagerTest() override {
    for (const auto& name : block_on(rt, manager->list_connected())) block_on(rt, manager->disconnect_server(name));
  }

  // Runs both phases as one step. An error from the prepare phase is returned at once and nothing
  // is committed, so the tests see discovery and publication failures through the same result.
  Result<void> activate(McpServerConfig config) {
    auto activation = block_on(rt, manager->prepare_server_activation(std::move(config)));
    if (!activation) return fail(activation.error());
    return block_on(rt, manager->commit_server_activation(std::move(*activation)));
  }

  // Flattens three outcomes into one text: a registry error, a tool that reports failure, or the
  // tool's output as JSON. Callers tell success apart by comparing with the exact output for the
  // fixed argument {"k":1}.
  std::string call(const std::string& tool) {
    auto result = block_on(rt, registry->execute(tool, "c", json{{"k", 1}}));
    if (!result) return result.error().display();
    return result->success ? result->output.dump() : result->error.value_or("");
  }

  runtime::Runtime rt{2};
  std::shared_ptr<FlakyPublishRegistry> registry = std::make_shared<FlakyPublishRegistry>();
  std::optional<McpManager> manager;
};

TEST_F(McpManagerTest, DiscoveryLimits) {
  // 512 tools pass and 513 below are refused, which pins the limit to the exact count.
  EXPECT_TRUE(activate(testing::scripted("many", {"tools", "512"}, StringMap{{"PAGE_SIZE", "100"}})));
  auto listed = block_on(rt, registry->list());
  EXPECT_EQ(std::ranges::count_if(*listed, [](const auto& t) { return t.name.starts_with("mcp__many__"); }), 512);

  orvane::storage::testing::TempDir temp_dir;
  const auto pid_file = temp_dir.path() / "grandchild";
  auto too_many = activate(testing::scripted("more", {"tools", "513"}, StringMap{{"GRANDCHILD_PID_FILE", pid_file.string()}}));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().display(), "业务校验失败: MCP tools/list response exceeds discovery safety limits");
  // Processes end asynchronously, so the check polls and reads the pid file anew each time. A
  // refused server must not leave its descendants running.
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(testing::read_pid(pid_file)); }));
  EXPECT_EQ(block_on(rt, manager->list_connected()), std::vector<std::string>{"many"});
}

TEST_F(McpManagerTest, AliasRules) {
  // Both names reduce to list_items once case and hyphens are normalised, so they would claim the
  // same alias.
  auto colliding = activate(testing::scripted("c", {"names", "List-Items,list_items"}));
  ASSERT_FALSE(colliding);
  EXPECT_EQ(colliding.error().detail(), "MCP tools/list contains colliding tool aliases: List-Items and list_items");

  // "mcp__", 122 letters and "__" already make 129 characters before the tool's own name is added.
  auto long_name = activate(testing::scripted(std::string(122, 'a'), {"tools", "1"}));
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error().detail(), "MCP tools/list contains a tool alias that exceeds the Host Tool name contract");
  EXPECT_TRUE(block_on(rt, manager->list_connected()).empty());
}

TEST_F(McpManagerTest, AliasHeldByAnotherSourceLeavesTheLiveServerAsItWas) {
  ASSERT_TRUE(activate(testing::scripted("live", {"names", "echo"})));
  tools::RegisteredTool other{tools::ToolSource::from("plugin:x"), "mcp__live__other", "held elsewhere",
                              json::object(),
                              tools::handler::make_handler([](json) -> runtime::Task<Result<json>> { co_return json(1); })};
  ASSERT_TRUE(block_on(rt, registry->register_tool(other)));

  // Only "other" clashes, yet the whole replacement is refused, including the echo tool that both
  // versions offer.
  auto conflict = activate(testing::scripted("live", {"names", "echo,other"}));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().detail(), "MCP tool alias conflicts with an existing capability: mcp__live__other");
  EXPECT_EQ(block_on(rt, manager->list_connected()), std::vector<std::string>{"live"});
  EXPECT_EQ(call("mcp__live__echo"), R"({"content":[{"text":"{\"k\":1}","type":"text"}],"isError":false})");
}

TEST_F(McpManagerTest, FailedPublicationKeepsThePreviousClientAndTools) {
  ASSERT_TRUE(activate(testing::scripted("s", {"names", "first"})));
  // Set after the first activation, so the single refusal hits the replacement's publication and
  // the restore that follows can publish.
  registry->publish_failures = 1;
  auto replaced = activate(testing::scripted("s", {"names", "second"}));
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().display(), "内部错误: publish refused");
  const std::string ok = R"({"content":[{"text":"{\"k\":1}","type":"text"}],"isError":false})";
  EXPECT_EQ(call("mcp__s__first"), ok);
  EXPECT_NE(call("mcp__s__second"), ok);

  // Twice: the restore's own publication fails too, and the texts are joined.
  registry->publish_failures = 2;
  auto twice = activate(testing::scripted("s", {"names", "second"}));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().display(),
            "运行时完整性检查失败: 内部错误: publish refused; MCP activation rollback incomplete: previous MCP tool "
            "publication failed: 内部错误: publish refused");
  // Both refusals are used up, so this publication goes through. It makes the first tool callable
  // again, which shows that the rollback had kept the old client and tools and lacked only the
  // publication.
  ASSERT_TRUE(block_on(rt, registry->publish_source("mcp:s")));
  EXPECT_EQ(call("mcp__s__first"), ok);

  // A later activation of the server works again.
  EXPECT_TRUE(activate(testing::scripted("s", {"names", "third"})));
  EXPECT_EQ(call("mcp__s__third"), ok);
}

}  // namespace
}  // namespace orvane::mcp

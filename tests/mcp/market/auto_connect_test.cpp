// The automatic connection at start-up on a real database and real servers:
// which rows come back with their tools, which are left alone, and how a row
// that cannot be connected is marked.
#include <gtest/gtest.h>

#include "mcp/market/auto_connect.hpp"
#include "mcp/market/browser.hpp"
#include "mcp/market/enable.hpp"
#include "mcp/market/lifecycle_test_support.hpp"

namespace orvane::testing {
namespace {

using nlohmann::json;
namespace market = mcp::market;

class McpAutoConnectTest : public McpLifecycleTest {
 protected:
  // An enabled row as a previous run left it, last written long ago.
  void enabled_row(const std::string& id, std::map<std::string, std::string> columns = {}) {
    // emplace leaves an existing key alone, so a column passed by the caller wins over these
    // defaults: {"tool_count", "0"} stays 0. Values are SQL literals, so texts carry their own
    // quotes.
    columns.emplace("status", "'enabled'");
    columns.emplace("auto_connect", "1");
    columns.emplace("tool_count", "13");
    columns.emplace("updated_at", "'2001-01-01 00:00:00'");
    imported_node_row(id, {mcp::testing::everything_js(), "stdio"}, std::move(columns));
  }
  market::Text<void> run_auto_connect() {
    // Held in a local because the connection routine works on it until run returns.
    auto s = services();
    return run(market::mcp_connect_auto_enabled_plugins(harness.runtime(), harness.shell, s));
  }
};

// The two extra rows each differ from the first in one column. A row with no recorded tools or
// with auto_connect off is skipped, and skipping must not change its status.
TEST_F(McpAutoConnectTest, ReconnectsEnabledRowsWithoutWritingThem) {
  enabled_row("everything");
  enabled_row("no-tools", {{"tool_count", "0"}});
  enabled_row("manual", {{"auto_connect", "0"}});
  ASSERT_TRUE(run_auto_connect());
  EXPECT_EQ(tools("mcp__everything__").size(), 13u);
  EXPECT_EQ(run(manager->manager.list_connected()), (std::vector<std::string>{"everything"}));
  // The old timestamp is the evidence: a write that refreshed updated_at would replace the 2001
  // value.
  EXPECT_EQ(column("everything", "updated_at"), "2001-01-01 00:00:00");
  EXPECT_EQ(column("everything", "status"), "enabled");
  EXPECT_EQ(column("no-tools", "status"), "enabled");
  EXPECT_EQ(column("manual", "status"), "enabled");
}

TEST_F(McpAutoConnectTest, MarksRowsThatCannotConnect) {
  enabled_row("gone", {{"command", "'/nonexistent/mcp-server'"}});
  // This server can be launched but offers zero tools, so it fails later than the missing command
  // above and gets its own message.
  enabled_row("empty", {{"args_json", "'" + json::array({mcp::testing::scripted_js(), "tools", "0"}).dump() + "'"}});
  // A row that fails is recorded on the row itself, so the run as a whole still succeeds and goes
  // on to the next row.
  ASSERT_TRUE(run_auto_connect());
  EXPECT_EQ(column("gone", "status"), "needs_config");
  EXPECT_EQ(column("gone", "last_error"), "找不到 MCP 启动命令: /nonexistent/mcp-server");
  // The count drops from the stored 13 to 0.
  EXPECT_EQ(column("gone", "tool_count"), "0");
  EXPECT_EQ(column("empty", "status"), "needs_config");
  EXPECT_EQ(column("empty", "last_error"), market::kZeroToolsMessage);
  EXPECT_TRUE(run(manager->manager.list_connected()).empty());
  // Reads just the latest two entries, one per failed row, since the log may already hold others.
  auto events = market::market_events().recent(2);
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.action, "auto_connect");
    EXPECT_EQ(e.status, "warn");
    EXPECT_EQ(e.message, "MCP 自动连接失败，请重新检查配置。");
  }
  // The warnings appear in the event log but are not written to the database table.
  EXPECT_EQ(scalar("SELECT count(*) FROM mcp_plugin_events"), "0");
}

TEST_F(McpAutoConnectTest, AnOutdatedBrowserLaunchIsMarkedNotConnected) {
  // The arguments point at a profile folder other than the managed one, so the stored launch no
  // longer matches the current one.
  auto args = market::playwright_persistent_args(data_dir_ / "elsewhere");
  stored_row("playwright", {{"status", "'enabled'"}, {"auto_connect", "1"}, {"tool_count", "20"},
                            {"command", "'npx'"}, {"args_json", "'" + json(args).dump() + "'"}});
  auto before = market::market_events().recent(100).size();
  ASSERT_TRUE(run_auto_connect());
  EXPECT_EQ(column("playwright", "status"), "needs_config");
  EXPECT_EQ(column("playwright", "last_error"), "浏览器控制配置版本过旧，需要重新启动 Orvane 专属 Chrome。");
  // Unlike a failed connection, this case adds no event; the row's status and last_error carry the
  // message.
  EXPECT_EQ(market::market_events().recent(100).size(), before);
  EXPECT_TRUE(run(manager->manager.list_connected()).empty());
}

TEST_F(McpAutoConnectTest, ARunWithoutADataFolderEndsBeforeAnyRow) {
  enabled_row("everything");
  // Cleared after the row is stored. The row itself could connect, so the empty server list below
  // shows that the run stopped before reaching it.
  harness.shell.data_dir.clear();
  auto ran = run_auto_connect();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "Orvane 浏览器数据目录不可用: no data dir");
  EXPECT_TRUE(run(manager->manager.list_connected()).empty());
}

}  // namespace
}  // namespace orvane::testing

// The bounded stdio transport and the client over it, against the scripted
// server: frame limits, the process-group endings, deadlines, cancellation.
#include <gtest/gtest.h>

#include "fakes/block_on.hpp"
#include "mcp/mcp_peers.hpp"
#include "mcp/sdk_client/sdk_client.hpp"
#include "storage/storage_test_support.hpp"

namespace orvane::mcp::sdk_client {
namespace {

using fakes::block_on;
using nlohmann::json;
namespace fs = std::filesystem;

class McpStdio : public ::testing::Test {
 protected:
  // The body runs after all members are built, so the runtime already exists when its executor is
  // taken.
  McpStdio() { options.resolver.blocking = rt.blocking().get_executor(); }

  Result<BoundedStdioTransport::Spawned> spawn(std::vector<std::string> args, runtime::ChildSpec spec = {},
                                               StdioCloseTimings timings = {}) {
    // Program and arguments in the caller's spec are overwritten; other settings, such as env,
    // pass through. The given args follow the script path and choose what the scripted server
    // does.
    spec.program = "node";
    spec.args = {testing::scripted_js()};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    return BoundedStdioTransport::spawn(rt.executor(), std::move(spec), {}, timings);
  }

  fs::path temp_file(const std::string& name) const { return temp_dir.path() / name; }

  // Members are destroyed in reverse order, so the runtime goes before the directory that holds
  // the tests' pid files and logs.
  orvane::storage::testing::TempDir temp_dir;
  runtime::Runtime rt{2};
  SdkClientOptions options;
};

TEST_F(McpStdio, FrameOfOneMebibyteIsDeliveredOneByteMoreEndsTheGroup) {
  auto fits = spawn({"line", std::to_string(kMaxStdioFrameBytes)});
  ASSERT_TRUE(fits) << fits.error().display();
  auto message = block_on(rt, fits->transport->receive());
  ASSERT_TRUE(message);
  // A message whose JSON text is exactly the limit still arrives, so the line end does not count
  // towards the limit.
  EXPECT_EQ(message->dump().size(), kMaxStdioFrameBytes);
  EXPECT_TRUE(block_on(rt, fits->transport->close()));

  runtime::ChildSpec spec;
  const auto pid_file = temp_file("grandchild");
  spec.env["GRANDCHILD_PID_FILE"] = pid_file.string();
  auto over = spawn({"line", std::to_string(kMaxStdioFrameBytes + 1)}, spec);
  ASSERT_TRUE(over);
  // The pid is read before the receive below, because that receive meets the oversized frame and
  // ends the whole group, the grandchild included.
  const int grandchild = testing::read_pid(pid_file);
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(block_on(rt, over->transport->receive()));
  EXPECT_TRUE(over->tree->terminated());
  // The grandchild is not a direct child of this process, so its end is polled for. The server
  // itself is checked without polling, after close has returned.
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(grandchild); }));
  // Closing a transport that has already ended its group still succeeds.
  EXPECT_TRUE(block_on(rt, over->transport->close()));
  EXPECT_FALSE(testing::process_alive(static_cast<int>(over->tree->pid())));

  // A send after close must return an error at once, with this fixed text, and not wait for a
  // process that is gone.
  auto closed = block_on(rt, over->transport->send(json{{"jsonrpc", "2.0"}, {"method", "x"}}));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text, "transport closed");
}

TEST_F(McpStdio, ServerIgnoringEndOfInputAndSigtermIsKilledAfterBothWaits) {
  // The product's waits: 3 s after the end of input, then 2 s after SIGTERM.
  EXPECT_EQ(StdioCloseTimings{}.exit_after_eof, std::chrono::seconds(3));
  EXPECT_EQ(StdioCloseTimings{}.exit_after_term, std::chrono::seconds(2));
  // The real waits would cost five seconds, so shorter ones are passed in; the defaults are pinned
  // separately above.
  StdioCloseTimings timings;
  timings.exit_after_eof = std::chrono::milliseconds(300);
  timings.exit_after_term = std::chrono::milliseconds(200);
  auto stubborn = spawn({"stubborn"}, {}, timings);
  ASSERT_TRUE(stubborn);
  // Its answer shows its SIGTERM handler in place.
  ASSERT_TRUE(block_on(rt, stubborn->transport->send(json{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}})));
  ASSERT_TRUE(block_on(rt, stubborn->transport->receive()));
  // The clock starts only after the server has answered, so the start of node is not counted as
  // closing time.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(block_on(rt, stubborn->transport->close()));
  const auto took = std::chrono::steady_clock::now() - start;
  // Only a lower bound is checked: 300 ms + 200 ms = 500 ms must have passed, which shows that
  // neither wait was skipped. A slow machine cannot break this.
  EXPECT_GE(took, timings.exit_after_eof + timings.exit_after_term);
  EXPECT_FALSE(testing::process_alive(static_cast<int>(stubborn->tree->pid())));
  EXPECT_TRUE(stubborn->tree->terminated());
}

TEST_F(McpStdio, GrandchildLeftAfterTheParentExitsGetsSigtermThenSigkill) {
  EXPECT_EQ(StdioCloseTimings{}.sweep, std::chrono::seconds(2));
  StdioCloseTimings timings;
  // Only the sweep of the remaining group is shortened; the waits for the parent keep their
  // defaults.
  timings.sweep = std::chrono::milliseconds(300);
  const auto term_log = temp_file("term");
  auto orphan = spawn({"orphan", term_log.string()}, {}, timings);
  ASSERT_TRUE(orphan);
  // The parent's pid also identifies its process group, so it can still be used to look for
  // survivors after the parent has exited.
  const auto pid = static_cast<int>(orphan->tree->pid());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(block_on(rt, orphan->transport->close()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, timings.sweep);
  // The logged line shows that the grandchild received SIGTERM first. It stayed on after that,
  // which is why close takes at least the full sweep.
  EXPECT_EQ(testing::read_file(term_log), "TERM\n");
  EXPECT_TRUE(testing::eventually([&] { return !testing::group_alive(pid); })) << "the group is gone";
}

TEST_F(McpStdio, StartupDeadlines) {
  // The longer limit goes by the command's file name, with or without a directory or ".cmd". The
  // name has to match as a whole: "uv" and "npx-wrapper" get the plain 30 seconds.
  const std::pair<std::string_view, long> cases[] = {
      {"npx", 180}, {"npx.cmd", 180}, {"/opt/tools/uvx", 180}, {"uvx", 180},
      {"uv", 30},   {"node", 30},     {"npx-wrapper", 30},
  };
  for (const auto& [command, seconds] : cases)
    EXPECT_EQ(stdio_startup_deadline(std::string(command), SdkClientOptions{}), std::chrono::seconds(seconds))
        << command;
  // "npx" moved onto the managed runtime is node running npx-cli.js.
  EXPECT_EQ(stdio_startup_deadline("/rt/bin/node", SdkClientOptions{}, {"/rt/lib/npx-cli.js", "-y", "pkg"}),
            std::chrono::seconds(180));
  // Only the script that node runs counts. Here that is server.js, and npx-cli.js is merely an
  // argument to it.
  EXPECT_EQ(stdio_startup_deadline("/rt/bin/node", SdkClientOptions{}, {"server.js", "npx-cli.js"}),
            std::chrono::seconds(30));

  // The stand-in launcher answers after 1.2 s: within its own limit, past the plain one.
  options.stdio_startup = std::chrono::seconds(1);
  // The two limits lie on either side of the 1.2 s delay, so the outcome shows which of them was
  // applied.
  options.stdio_launcher_startup = std::chrono::seconds(20);
  const std::string uvx = (testing::peers_dir() / "uvx").string();
  auto launcher = SdkMcpClient(options);
  auto connected = block_on(rt, launcher.connect({"slow", StdioTransport{uvx, {"1.2", testing::scripted_js(), "tools", "1"}, std::nullopt},
                                                  false, std::nullopt, McpToolSecurityPolicy::AllAsk}));
  ASSERT_TRUE(connected) << connected.error().display();
  EXPECT_EQ(connected->version, "1.2.3");
  EXPECT_TRUE(block_on(rt, launcher.disconnect()));

  // The same launcher script now runs through sh. The command is no longer named uvx, and the path
  // among the arguments does not count, so the 1 s limit ends the start.
  auto plain = SdkMcpClient(options);
  auto timed_out = block_on(rt, plain.connect({"slow", StdioTransport{"sh", {uvx, "1.2", testing::scripted_js(), "tools", "1"}, std::nullopt},
                                               false, std::nullopt, McpToolSecurityPolicy::AllAsk}));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().display(), "超时: MCP 初始化超时 (1s)");
}

TEST_F(McpStdio, SilentServerTimesOutAtTheStartupDeadlineAndItsGroupIsKilled) {
  EXPECT_EQ(SdkClientOptions{}.stdio_startup, std::chrono::seconds(30));
  options.stdio_startup = std::chrono::seconds(1);
  const auto pid_file = temp_file("silent");
  SdkMcpClient client(options);
  auto connected = block_on(
      rt, client.connect(testing::scripted("silent", {"silent"}, StringMap{{"GRANDCHILD_PID_FILE", pid_file.string()}})));
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().display(), "超时: MCP 初始化超时 (1s)");
  const int grandchild = testing::read_pid(pid_file);
  ASSERT_GT(grandchild, 0) << "the server started its grandchild before the deadline";
  // A timed-out connect must also end what the server started, or each failed attempt would leave
  // a grandchild behind.
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(grandchild); }));
  // Disconnecting after a failed connect is allowed and succeeds.
  EXPECT_TRUE(block_on(rt, client.disconnect()));
  EXPECT_FALSE(client.is_connected());
}

TEST_F(McpStdio, StartFailuresNameTheMissingDependency) {
  struct Case {
    std::string stderr_text;
    std::string error;
  };
  // The stderr text decides the error: a usable module name is included, a scoped name is left
  // out, and text without a dependency signal falls back to the closed connection.
  const Case cases[] = {
      {"ModuleNotFoundError: No module named 'yaml'", "内部错误: MCP process_startup dependency_missing module=yaml"},
      {"Error: Cannot find module '@scope/x'", "内部错误: MCP process_startup dependency_missing"},
      {"plain failure", "内部错误: MCP 初始化失败: connection closed"},
  };
  for (const auto& c : cases) {
    SdkMcpClient client(options);
    auto connected = block_on(rt, client.connect(testing::scripted("dep", {"stderr", c.stderr_text})));
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().display(), c.error);
  }
  // This program cannot be started at all, so there is no stderr to search and the system's own
  // error text is passed on.
  SdkMcpClient missing(options);
  auto spawn_failed = block_on(rt, missing.connect({"x", StdioTransport{"/nonexistent/mcp-server", {}, std::nullopt}, false, std::nullopt,
                                                     McpToolSecurityPolicy::AllAsk}));
  EXPECT_EQ(spawn_failed.error().display(), "内部错误: 启动 MCP 服务器进程失败: No such file or directory");
}

TEST_F(McpStdio, UnansweredCallIsCancelledAndListingTimeOutKeepsTheConnectedFlag) {
  const auto cancel_log = temp_file("cancel");
  options.call_tool = std::chrono::milliseconds(300);
  SdkMcpClient client(options);
  ASSERT_TRUE(block_on(rt, client.connect(testing::scripted("s", {"names", "never"},
                                                             StringMap{{"CANCEL_LOG", cancel_log.string()}}))));
  auto call = block_on(rt, client.call_tool("never", json::object()));
  ASSERT_FALSE(call);
  EXPECT_TRUE(call.error().detail().starts_with("调用 MCP 工具失败: ")) << call.error().detail();
  // The call returns on its own timeout, while the server logs the cancellation in its own time,
  // so the file has to be polled before it is parsed.
  ASSERT_TRUE(testing::eventually([&] { return !testing::read_file(cancel_log).empty(); }));
  auto cancelled = json::parse(testing::read_file(cancel_log));
  EXPECT_EQ(cancelled["reason"], "request timeout");
  EXPECT_TRUE(cancelled["requestId"].is_number());
  ASSERT_TRUE(block_on(rt, client.disconnect()));

  // The call limit of 300 ms set above still stands in options, which keeps the later echo call
  // short as well.
  options.list_tools = std::chrono::seconds(1);
  SdkMcpClient unlisted(options);
  ASSERT_TRUE(block_on(rt, unlisted.connect(testing::scripted("s", {"silent-list"}))));
  auto listed = block_on(rt, unlisted.list_tools());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().display(), "超时: 读取 MCP 工具列表超时 (1s)");
  // A listing timeout leaves the flag set although the next call fails. A true is_connected
  // therefore does not promise that the server will answer.
  EXPECT_TRUE(unlisted.is_connected());
  auto after = block_on(rt, unlisted.call_tool("echo", json::object()));
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().detail().starts_with("调用 MCP 工具失败: "));
  EXPECT_TRUE(block_on(rt, unlisted.disconnect()));
}

}  // namespace
}  // namespace orvane::mcp::sdk_client

// Finding MCP launch commands on this machine and moving Node launches onto
// the managed runtime, with real files and modes in a temporary folder and
// PATH and HOME set per case.
#include "mcp/market/command_resolution.hpp"

#include <gtest/gtest.h>

#include "mcp/market/market_test_support.hpp"

#include <cstdlib>
#include <fstream>

#include "mcp/records.hpp"
#include "platform_node_runtime/prepared_runtime.hpp"
#include "storage/storage_test_support.hpp"
#include "support/scoped_env.hpp"

namespace {

using orvane::testing::error_text;

namespace fs = std::filesystem;
namespace market = orvane::mcp::market;
using orvane::storage::testing::TempDir;
using orvane::testing::ScopedEnv;

// Creates the parent folders first, because std::ofstream does not, then replaces the file's
// content with one shell line. The stream is a temporary that closes at the end of its statement,
// so the content is written before the mode changes. The mode is set exactly, not added to what
// the umask left.
void write_file(const fs::path& path, fs::perms mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  fs::permissions(path, mode);
}

// Without an env argument the config has no environment map at all, which differs from an empty
// one. The last test relies on this to see a map being created.
orvane::mcp::McpServerConfig stdio_config(std::string command, std::vector<std::string> args,
                                          std::optional<orvane::mcp::StringMap> env = std::nullopt) {
  orvane::mcp::McpServerConfig config;
  config.name = "s";
  config.transport = orvane::mcp::StdioTransport{std::move(command), std::move(args), std::nullopt};
  config.env = std::move(env);
  return config;
}

class McpCommandResolution : public ::testing::Test {
 protected:
  // A failed conversion is recorded as a test failure and also returned as nullopt, so callers
  // check with ASSERT_TRUE before they dereference the result.
  std::optional<market::McpNodeRuntime> runtime_view(bool with_npx = true) {
    auto view = market::McpNodeRuntime::try_from(prepared(with_npx));
    EXPECT_TRUE(view.has_value()) << error_text(view);
    if (!view) return std::nullopt;
    return std::move(*view);
  }

  // A managed runtime folder with node, npm-cli.js and, unless told not to, npx-cli.js.
  orvane::platform_node_runtime::PreparedPlatformNodeRuntime prepared(bool with_npx = true) {
    orvane::platform_node_runtime::PreparedPlatformNodeRuntime r;
    r.node_executable = dir.path() / "runtime/bin/node";
    r.npm_cli = dir.path() / "runtime/lib/npm/bin/npm-cli.js";
    write_file(r.node_executable, fs::perms::owner_all);
    write_file(r.npm_cli, fs::perms::owner_read | fs::perms::owner_write);
    // An earlier call in the same test may have left this file in the same folder. Removing it
    // makes with_npx = false true on disk, and lets the write below succeed for an ordinary user,
    // who could not reopen an owner_read file for writing.
    fs::remove(r.npm_cli.parent_path() / "npx-cli.js");
    if (with_npx) write_file(r.npm_cli.parent_path() / "npx-cli.js", fs::perms::owner_read);
    // Marker values: the configuration test looks for them to tell what came from the runtime and
    // what the user had set.
    r.environment = {{"NODE_PATH", "/managed/node_modules"}, {"PATH", "/managed/bin"}};
    return r;
  }

  TempDir dir;
};

TEST_F(McpCommandResolution, NodeLaunchersAlwaysMeanTheManagedNode) {
  // Case and any leading folder are ignored: "Npm.CMD" and "/usr/bin/npx" both count.
  for (const char* yes : {"node", "NPX", "Npm.CMD", "node.exe", "/usr/bin/npx", "bin/npx.cmd"})
    EXPECT_TRUE(market::is_managed_node_command(yes)) << yes;
  // The suffix has to fit the launcher: node goes with .exe and npx with .cmd, but not the other
  // way round. "nodejs" shows that the whole name is compared, not its start.
  for (const char* no : {"", "npx.exe", "node.cmd", "uvx", "npx-cli.js", "nodejs"})
    EXPECT_FALSE(market::is_managed_node_command(no)) << no;

  // A system npx is on PATH, yet never used.
  write_file(dir.path() / "sys/npx", fs::perms::owner_all);
  ScopedEnv path("PATH", (dir.path() / "sys").string());
  // With no runtime the answer is nothing, even though an executable npx sits in the only PATH
  // entry.
  EXPECT_FALSE(market::resolve_mcp_command("npx", std::nullopt).has_value());
  EXPECT_FALSE(market::mcp_command_available("/usr/bin/npx", std::nullopt));
  auto runtime = runtime_view();
  ASSERT_TRUE(runtime.has_value());
  EXPECT_EQ(runtime->npx_cli_path, dir.path() / "runtime/lib/npm/bin/npx-cli.js");
  // npx resolves to the node binary, not to npx-cli.js, because the script is run by node. Its
  // path is put into the arguments by apply_managed_node_runtime.
  EXPECT_EQ(market::resolve_mcp_command("NPX", runtime), dir.path() / "runtime/bin/node");
  EXPECT_EQ(market::resolve_mcp_command("/usr/bin/npx", runtime), dir.path() / "runtime/bin/node");

  // This comes last because prepared(false) deletes npx-cli.js from the folder that runtime above
  // still points to.
  auto missing = market::McpNodeRuntime::try_from(prepared(false));
  EXPECT_EQ(error_text(missing), "Orvane 托管 Node runtime 缺少 npx-cli.js");
}

TEST_F(McpCommandResolution, PathsWithADirectoryPartNeedAnExecuteBit) {
  // Relative commands resolve against the working folder; restored after.
  struct Cwd {
    // Taken when cwd is constructed, so before the change below. Being a local, cwd is destroyed
    // before the fixture's dir, and the process has left the temporary folder by then.
    fs::path old = fs::current_path();
    ~Cwd() { fs::current_path(old); }
  } cwd;
  fs::current_path(dir.path());
  // Mode 0644: the file exists and is readable, yet with no execute bit it does not resolve.
  write_file(dir.path() / "bin/tool", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                          fs::perms::others_read);
  EXPECT_FALSE(market::resolve_mcp_command("bin/tool", std::nullopt).has_value());
  fs::permissions(dir.path() / "bin/tool", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  // The path comes back as it was typed, still relative, not joined to the working folder.
  EXPECT_EQ(market::resolve_mcp_command("bin/tool", std::nullopt), fs::path("bin/tool"));
  // A bare name is not matched against the working folder, where bin exists as a directory.
  EXPECT_FALSE(market::resolve_mcp_command("bin", std::nullopt).has_value());
}

TEST_F(McpCommandResolution, SearchListKeepsPathAndAddsTheFixedDirectoriesOnce) {
  {
    // PATH order and its repeated /a are kept. /usr/local/bin is already there, so it is not
    // appended again, while /opt/homebrew/bin is.
    ScopedEnv path("PATH", "/usr/local/bin:/a:/a");
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(market::mcp_command_search_paths(),
              (std::vector<fs::path>{"/usr/local/bin", "/a", "/a", "/home/u/.local/bin", "/home/u/.cargo/bin",
                                     "/opt/homebrew/bin"}));
  }
  {
    // Without HOME the two home folders drop out, and without PATH only the two fixed ones remain.
    ScopedEnv path("PATH", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(market::mcp_command_search_paths(), (std::vector<fs::path>{"/opt/homebrew/bin", "/usr/local/bin"}));
  }
  // A bare name found in HOME's .local/bin although PATH lacks it.
  write_file(dir.path() / ".local/bin/uvx", fs::perms::owner_all);
  // The name can't come from PATH now. The home folders are searched before the fixed ones, so a
  // uvx installed on the machine there does not win.
  ScopedEnv path("PATH", "/nonexistent");
  ScopedEnv home("HOME", dir.path().string());
  EXPECT_EQ(market::resolve_mcp_command("uvx", std::nullopt), dir.path() / ".local/bin/uvx");
  EXPECT_FALSE(market::mcp_command_available("no-such-mcp-tool", std::nullopt));
}

TEST_F(McpCommandResolution, ConfigurationsMoveOntoTheManagedRuntime) {
  auto runtime = runtime_view();
  ASSERT_TRUE(runtime.has_value());
  auto npx = stdio_config("npx", {"-y", "pkg"}, orvane::mcp::StringMap{{"NODE_PATH", "/mine"}});
  ASSERT_TRUE(market::apply_managed_node_runtime(npx, runtime).has_value());
  const auto& stdio = std::get<orvane::mcp::StdioTransport>(npx.transport);
  EXPECT_EQ(stdio.command, (dir.path() / "runtime/bin/node").string());
  // The script goes in front of the user's arguments: "npx -y pkg" becomes "node npx-cli.js -y
  // pkg", with full paths.
  EXPECT_EQ(stdio.args, (std::vector<std::string>{runtime->npx_cli_path.string(), "-y", "pkg"}));
  // A variable set by the user wins over the runtime's; one the user lacks, such as PATH, is
  // filled in from the runtime.
  EXPECT_EQ(npx.env->at("NODE_PATH"), "/mine");
  EXPECT_EQ(npx.env->at("PATH"), "/managed/bin");

  auto npm = stdio_config("NPM", {"x"});
  ASSERT_TRUE(market::apply_managed_node_runtime(npm, runtime).has_value());
  EXPECT_EQ(std::get<orvane::mcp::StdioTransport>(npm.transport).args.front(), runtime->npm_cli_path.string());

  auto no_runtime = stdio_config("npx", {});
  EXPECT_EQ(error_text(market::apply_managed_node_runtime(no_runtime, std::nullopt)),
            "Orvane 托管 Node runtime 不可用，无法稳定启动 MCP 命令: npx");

  // Not a Node launcher, so it needs no managed runtime: the bare name is replaced by the full
  // path found on PATH.
  write_file(dir.path() / "tools/uvx-like", fs::perms::owner_all);
  ScopedEnv path("PATH", (dir.path() / "tools").string());
  auto other = stdio_config("uvx-like", {});
  ASSERT_TRUE(market::apply_managed_node_runtime(other, std::nullopt).has_value());
  EXPECT_EQ(std::get<orvane::mcp::StdioTransport>(other.transport).command, (dir.path() / "tools/uvx-like").string());
  // The config had no env, so one was created with the tool's own folder first. The colon shows
  // that further folders follow it.
  EXPECT_TRUE(other.env->at("PATH").starts_with((dir.path() / "tools").string() + ":"));
  // A PATH already in the configuration is left whole, without the tool's folder in front.
  auto kept = stdio_config("uvx-like", {}, orvane::mcp::StringMap{{"PATH", "/mine"}});
  ASSERT_TRUE(market::apply_managed_node_runtime(kept, std::nullopt).has_value());
  EXPECT_EQ(kept.env->at("PATH"), "/mine");

  auto unknown = stdio_config("uvx", {});
  EXPECT_EQ(error_text(market::apply_managed_node_runtime(unknown, std::nullopt)), "找不到 MCP 启动命令: uvx");

  // A remote server launches nothing, so the call succeeds without a runtime and adds no
  // environment.
  orvane::mcp::McpServerConfig remote;
  remote.name = "r";
  remote.transport = orvane::mcp::StreamableHttpTransport{"https://h/mcp", std::nullopt, {}};
  ASSERT_TRUE(market::apply_managed_node_runtime(remote, std::nullopt).has_value());
  EXPECT_FALSE(remote.env.has_value());
}

}  // namespace

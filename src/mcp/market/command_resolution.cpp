/*
 * Decides which program an MCP launch command runs and rewrites a stdio configuration to match. A
 * command is first classified by its file name: Node launchers are answered from the managed
 * runtime passed in, while other names go through a stat-based directory search. The availability
 * check and the rewrite before launch share this classification and search, so they agree as long
 * as files and environment do not change in between. No result is cached, and both the search and
 * the child's PATH come from the same directory list.
 */
#include "mcp/market/command_resolution.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "mcp/records.hpp"
#include "platform_node_runtime/prepared_runtime.hpp"
#include "util/utf8.hpp"
#include "util/ascii.hpp"

namespace orvane::mcp::market {

namespace {

namespace fs = std::filesystem;

// The command's file name, lower-cased; the whole command when it has none
// or the name is not UTF-8.
std::string launcher_name(std::string_view command) {
  // "/usr/bin/NPX" gives "npx", so a launcher is recognised whatever directory it is written with.
  std::string name = fs::path(command).filename().string();
  if (name.empty() || !util::is_valid_utf8(name)) name = command;
  return util::ascii_lower(std::move(name));
}

bool is_executable_file(const fs::path& path) {
  // stat follows symbolic links, so a link to an executable counts. The regular-file test is
  // needed because directories usually carry execute bits too.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// A root counts as a component of its own: "npx" has one, "./server" and "/server" have two.
std::size_t component_count(const fs::path& path) {
  std::size_t n = 0;
  for (const auto& part : path) {
    (void)part;
    ++n;
  }
  return n;
}

}  // namespace

Text<McpNodeRuntime> McpNodeRuntime::try_from(const platform_node_runtime::PreparedPlatformNodeRuntime& prepared) {
  fs::path npx = prepared.npm_cli;
  // Only the last component changes, so ".../bin/npm-cli.js" becomes ".../bin/npx-cli.js".
  npx.replace_filename("npx-cli.js");
  std::error_code ec;
  // With the error_code overload a file system error reads as "no such file" instead of throwing.
  if (!fs::is_regular_file(npx, ec)) return std::unexpected(std::string("Orvane 托管 Node runtime 缺少 npx-cli.js"));
  return McpNodeRuntime{prepared.node_executable, prepared.npm_cli, std::move(npx), prepared.environment};
}

bool is_managed_node_command(std::string_view command) {
  if (command.empty()) return false;
  std::string name = launcher_name(command);
  for (std::string_view launcher : {"node", "npm", "npx", "node.exe", "npm.cmd", "npx.cmd"})
    if (name == launcher) return true;
  return false;
}

std::vector<fs::path> mcp_command_search_paths() {
  std::vector<fs::path> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (true) {
      // Empty entries are kept: "a::b" yields three. For the last entry colon is npos, so substr
      // takes the whole remainder before the loop ends.
      auto colon = rest.find(':');
      dirs.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  std::vector<fs::path> fixed;
  if (const char* home = std::getenv("HOME")) {
    fixed.push_back(fs::path(home) / ".local/bin");
    fixed.push_back(fs::path(home) / ".cargo/bin");
  }
  fixed.emplace_back("/opt/homebrew/bin");
  fixed.emplace_back("/usr/local/bin");
  // The fixed directories come after PATH, so a program found through PATH wins.
  for (auto& dir : fixed) {
    bool listed = false;
    // Compared component by component, so "/usr/local/bin/" equals "/usr/local/bin".
    for (const auto& d : dirs) listed = listed || d.lexically_normal() == dir.lexically_normal();
    if (!listed) dirs.push_back(std::move(dir));
  }
  return dirs;
}

std::optional<fs::path> resolve_mcp_command(std::string_view command, const std::optional<McpNodeRuntime>& runtime) {
  // Tested before the path check below, so even "/usr/bin/node" is redirected. For npm and npx the
  // answer is still the node executable, because apply_managed_node_runtime passes their scripts
  // to it as the first argument.
  if (is_managed_node_command(command)) {
    if (runtime) return runtime->node_executable;
    return std::nullopt;
  }
  fs::path as_path(command);
  // A command with a directory part is tested as written and has no fallback to the search list.
  if (component_count(as_path) >= 2) {
    if (is_executable_file(as_path)) return as_path;
    return std::nullopt;
  }
  if (command.empty()) return std::nullopt;
  for (const auto& dir : mcp_command_search_paths()) {
    fs::path candidate = dir / as_path;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

bool mcp_command_available(std::string_view command, const std::optional<McpNodeRuntime>& runtime) {
  return resolve_mcp_command(command, runtime).has_value();
}

Text<void> apply_managed_node_runtime(mcp::McpServerConfig& config, const std::optional<McpNodeRuntime>& runtime) {
  auto* stdio = std::get_if<mcp::StdioTransport>(&config.transport);
  if (!stdio) return {};
  if (is_managed_node_command(stdio->command)) {
    if (!runtime)
      return std::unexpected("Orvane 托管 Node runtime 不可用，无法稳定启动 MCP 命令: " + stdio->command);
    // Must be read before the command is overwritten below. "npx" with "-y pkg" becomes node with
    // the npx script, "-y" and "pkg"; plain "node" keeps its arguments.
    std::string name = launcher_name(stdio->command);
    if (name == "npx" || name == "npx.cmd")
      stdio->args.insert(stdio->args.begin(), util::to_valid_utf8(runtime->npx_cli_path.string()));
    else if (name == "npm" || name == "npm.cmd")
      stdio->args.insert(stdio->args.begin(), util::to_valid_utf8(runtime->npm_cli_path.string()));
    stdio->command = util::to_valid_utf8(runtime->node_executable.string());
    auto& env = config.env ? *config.env : config.env.emplace();
    // try_emplace leaves variables the configuration already sets as they are.
    for (const auto& [key, value] : runtime->environment) env.try_emplace(key, value);
    return {};
  }
  auto resolved = resolve_mcp_command(stdio->command, runtime);
  if (!resolved) return std::unexpected("找不到 MCP 启动命令: " + stdio->command);
  stdio->command = util::to_valid_utf8(resolved->string());
  std::string joined;
  bool first = true;
  for (const auto& dir : mcp_command_search_paths()) {
    std::string text = dir.string();
    // PATH entries were split at colons, so such a directory can only come from HOME.
    if (text.find(':') != std::string::npos)
      return std::unexpected("生成 MCP 子进程 PATH 失败: 目录包含分隔符 \":\": " + util::to_valid_utf8(text));
    if (!first) joined += ':';
    joined += text;
    first = false;
  }
  auto& env = config.env ? *config.env : config.env.emplace();
  // A PATH set in the configuration is kept. Otherwise the child gets the same directories the
  // command was searched in, so programs it starts by name can be found there too.
  env.try_emplace("PATH", util::to_valid_utf8(joined));
  return {};
}

}  // namespace orvane::mcp::market

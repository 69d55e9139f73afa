// Paths and helpers for the MCP client's tests: the reference servers from
// the test set-up, the scripted stdio server, process checks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "mcp/records.hpp"
#include "runtime/child_process.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/stand_in_processes.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

namespace orvane::mcp::testing {

inline std::filesystem::path peers_dir() { return orvane::testing::tests_dir() / "mcp" / "peers"; }

// The reference server; the test fails, never skips, when set-up did not install it.
inline std::string everything_js() {
  auto path = peers_dir() / "node_modules" / "@modelcontextprotocol" / "server-everything" / "dist" / "index.js";
  EXPECT_TRUE(std::filesystem::exists(path)) << path << " missing: run scripts/setup-deps.sh";
  return path.string();
}

inline std::string scripted_js() { return (peers_dir() / "scripted_server.mjs").string(); }

inline McpServerConfig scripted(std::string name, std::vector<std::string> args,
                                std::optional<StringMap> env = std::nullopt) {
  args.insert(args.begin(), scripted_js());
  return {std::move(name), StdioTransport{"node", std::move(args), std::nullopt}, false, std::move(env),
          McpToolSecurityPolicy::AllAsk};
}

using orvane::testing::process_alive;

// True while a process that is not a zombie belongs to process group `pgid`.
inline bool group_alive(int pgid) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    int ppid = 0, pgrp = 0;
    if (rest >> state >> ppid >> pgrp && pgrp == pgid && state != "Z") return true;
  }
  return false;
}

using orvane::testing::eventually;

using orvane::testing::read_file;

inline int read_pid(const std::filesystem::path& path) {
  int pid = 0;
  eventually([&] {
    std::ifstream in(path);
    return static_cast<bool>(in >> pid);
  });
  return pid;
}

// A reference server in one of its HTTP modes. It binds port 0 itself and a
// preload writes the port it got to a file of this object's own, so the
// listener is this child's: a port picked beforehand and closed could be taken
// by another process of a parallel run before the server binds it.
class EverythingHttp {
 public:
  EverythingHttp(boost::asio::any_io_executor executor, std::string mode) {
    const auto port_file = dir_.path() / "port";
    runtime::ChildSpec spec;
    spec.program = "node";
    spec.args = {"--import", (peers_dir() / "report_port.mjs").string(), everything_js(), mode};
    spec.env["PORT"] = "0";
    spec.env["ORVANE_TEST_PORT_FILE"] = port_file.string();
    spec.stdout_mode = spec.stderr_mode = runtime::Stdio::Null;
    auto child = runtime::Child::spawn(executor, spec);
    if (!child) {
      ADD_FAILURE() << child.error().display();
      return;
    }
    child_.emplace(std::move(*child));
    std::optional<runtime::ExitStatus> exited;
    const bool settled = eventually([&] {
      if (std::filesystem::exists(port_file)) return true;
      auto status = child_->try_wait();
      if (status && *status) exited = **status;
      return exited.has_value();
    });
    if (exited) {
      ADD_FAILURE() << "server-everything " << mode << " exited before it listened (code "
                    << exited->code.value_or(-1) << ", signal " << exited->signal.value_or(0) << ")";
    } else if (!settled) {
      ADD_FAILURE() << "server-everything " << mode << " did not listen";
    } else {
      port_ = static_cast<std::uint16_t>(std::stoi(read_file(port_file)));
    }
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

 private:
  orvane::testing::TempDir dir_;
  std::uint16_t port_ = 0;
  std::optional<runtime::Child> child_;
};

}  // namespace orvane::mcp::testing

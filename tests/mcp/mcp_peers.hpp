// Paths and helpers for the MCP client's tests: the reference servers from
// the test set-up, the scripted stdio server, free ports, process checks.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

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

inline std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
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

// A reference server in one of its HTTP modes, listening on a free port.
class EverythingHttp {
 public:
  EverythingHttp(boost::asio::any_io_executor executor, std::string mode) : port_(free_port()) {
    runtime::ChildSpec spec;
    spec.program = "node";
    spec.args = {everything_js(), mode};
    spec.env["PORT"] = std::to_string(port_);
    spec.stdout_mode = spec.stderr_mode = runtime::Stdio::Null;
    auto child = runtime::Child::spawn(executor, spec);
    EXPECT_TRUE(child) << child.error().display();
    if (child) child_.emplace(std::move(*child));
    EXPECT_TRUE(eventually([this] {
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket socket(io);
      boost::system::error_code ec;
      socket.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
      return !ec;
    })) << "server-everything " << mode << " did not listen";
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

 private:
  std::uint16_t port_;
  std::optional<runtime::Child> child_;
};

}  // namespace orvane::mcp::testing

// Starts the real orvane binary with a chosen environment and arguments,
// capturing its standard output and error into files the test can read. The
// binary ends with the test process.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_lifetime.hpp"
#include "support/test_paths.hpp"

namespace orvane::testing {

// A loopback port nothing listens on: every start syncs the plugin market, and
// a test start must never reach GitHub.
inline constexpr const char* kClosedGithubApi = "http://127.0.0.1:9";

class BinaryRun {
 public:
  BinaryRun(const std::filesystem::path& dir, std::vector<std::string> args, std::map<std::string, std::string> env)
      : out_(dir / ("out-" + std::to_string(counter()++))), err_(out_.string() + ".err") {
    env.try_emplace("ORVANE_GITHUB_API_URL", kClosedGithubApi);
    // Port 0: the HTML workflow runtime takes a free port, never 38417.
    env.try_emplace("ORVANE_WORKFLOW_HTML_RUNTIME_PORT", "0");
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      end_with_parent(parent);
      ::setpgid(0, 0);
      std::freopen(out_.c_str(), "w", stdout);
      std::freopen(err_.c_str(), "w", stderr);
      std::vector<std::string> envs;
      // The session bus too, so the program under test reaches the test keyring.
      for (const char* keep : {"PATH", "LANG", "TMPDIR", "DBUS_SESSION_BUS_ADDRESS"})
        if (const char* v = std::getenv(keep)) envs.push_back(std::string(keep) + "=" + v);
      for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
      std::vector<char*> envp, argv;
      for (auto& e : envs) envp.push_back(e.data());
      envp.push_back(nullptr);
      std::string program = binary_path().string();
      argv.push_back(program.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~BinaryRun() { kill(); }

  // Waits for the exit status (up to `limit`; nullopt if still running).
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  // Waits until standard output holds a line starting with `prefix`; returns the rest of it.
  std::optional<std::string> wait_for_line(const std::string& prefix,
                                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::istringstream in(out());
      for (std::string line; std::getline(in, line);)
        if (line.starts_with(prefix)) return line.substr(prefix.size());
      if (wait(std::chrono::milliseconds(0))) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  void terminate() {
    if (!status_) ::kill(pid_, SIGTERM);
  }
  void kill() {
    if (!status_) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  pid_t pid() const { return pid_; }
  std::string out() const { return read(out_); }
  std::string err() const { return read(err_); }

 private:
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The environment of a headless start whose data and logs live under `dir`.
inline std::map<std::string, std::string> headless_env(const std::filesystem::path& dir) {
  return {{"ORVANE_SHELL", "browser"},
          {"ORVANE_DIAGNOSTIC_LOG_DIR", (dir / "logs").string()},
          {"XDG_DATA_HOME", (dir / "data").string()},
          {"HOME", dir.string()}};
}

// The application's data folder of a headless start under `dir`.
inline std::filesystem::path headless_data_dir(const std::filesystem::path& dir) {
  return dir / "data" / "com.orvanix.desktop";
}

// The diagnostics log of a headless start under `dir`.
inline std::filesystem::path headless_log_path(const std::filesystem::path& dir) {
  return dir / "logs" / "orvane-diagnostics.log";
}

// That log, whole; empty before the first entry.
inline std::string headless_diagnostics(const std::filesystem::path& dir) {
  std::ifstream in(headless_log_path(dir));
  return {std::istreambuf_iterator<char>(in), {}};
}

// Its entries, one JSON object a line; a line still being written is left out.
inline std::vector<nlohmann::json> headless_log_entries(const std::filesystem::path& dir) {
  std::vector<nlohmann::json> entries;
  std::istringstream lines(headless_diagnostics(dir));
  for (std::string line; std::getline(lines, line);) {
    auto entry = nlohmann::json::parse(line, nullptr, false);
    if (entry.is_object()) entries.push_back(std::move(entry));
  }
  return entries;
}

inline std::filesystem::path unique_temp_dir(const std::string& tag) {
  auto dir = std::filesystem::temp_directory_path() /
             ("orvane-" + tag + "-" + std::to_string(::getpid()) + "-" +
              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace orvane::testing

// Re-runs this test binary on one test as a child process, for tests that
// kill a writer mid-stream: the child learns its part (a data folder, say)
// from the environment, and its standard output is a pipe the parent reads
// line by line. The child is killed and reaped when the object goes, and ends
// with the test process.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/child_lifetime.hpp"

extern char** environ;

namespace orvane::testing {

class ChildTest {
 public:
  ChildTest(const std::string& test_name, const std::map<std::string, std::string>& env) {
    int out[2];
    if (::pipe(out) != 0) return;
    std::string exe = self_path();
    std::string filter = "--gtest_filter=" + test_name;
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {exe.data(), filter.data(), nullptr};
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only calls that are safe after a fork in a process with threads.
      end_with_parent(parent);
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      ::execve(exe.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    if (pid_ < 0) {
      ::close(out[0]);
      return;
    }
    lines_ = ::fdopen(out[0], "r");
  }
  ~ChildTest() {
    (void)kill();
    if (lines_ != nullptr) std::fclose(lines_);
  }
  ChildTest(const ChildTest&) = delete;
  ChildTest& operator=(const ChildTest&) = delete;

  bool started() const { return pid_ > 0 && lines_ != nullptr; }
  pid_t pid() const { return pid_; }

  // The next line of its output without the newline; nullopt at the end.
  std::optional<std::string> next_line() {
    if (lines_ == nullptr) return std::nullopt;
    std::string line;
    for (int c; (c = std::fgetc(lines_)) != EOF;) {
      if (c == '\n') return line;
      line.push_back(static_cast<char>(c));
    }
    if (line.empty()) return std::nullopt;
    return line;
  }

  // SIGKILL and reap; true when the kill ended it, false when it had ended before.
  bool kill() {
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

 private:
  static std::string self_path() {
    char buffer[4096];
    const auto size = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return size > 0 ? std::string(buffer, static_cast<std::size_t>(size)) : std::string();
  }

  pid_t pid_ = -1;
  FILE* lines_ = nullptr;
};

}  // namespace orvane::testing

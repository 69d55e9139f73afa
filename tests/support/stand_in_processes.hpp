// The processes a test's stand-in scripts leave behind. A stand-in started
// from the test's own folder carries that folder in its command line, and so
// does the sleep of `hanging_body`, which runs under a name in that folder:
// found by name, a process killed before it could record its pid counts too.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/files.hpp"

namespace orvane::testing {

// Running and not a zombie: a zombie has ended, only nobody reaped it yet.
inline bool process_alive(int pid) {
  std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

// Whether a live process has `text` in its command line.
inline bool process_running_with(const std::string& text) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string pid = it->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_file(it->path() / "cmdline");
    std::ranges::replace(cmdline, '\0', ' ');
    if (cmdline.find(text) != std::string::npos && process_alive(std::stoi(pid))) return true;
  }
  return false;
}

// A stand-in script's body that never ends by itself: a 30 s sleep named
// after `dir`, in the script's process group.
inline std::string hanging_body(const std::filesystem::path& dir) {
  std::filesystem::path sleeper = dir / "stand-in-sleep";
  if (!std::filesystem::exists(sleeper)) std::filesystem::create_symlink("/bin/sleep", sleeper);
  return "'" + sleeper.string() + "' 30 &\nwait";
}

// Polls, at most 5 s, until no process started from `dir` runs.
inline bool stand_ins_gone(const std::filesystem::path& dir) {
  for (int i = 0; i < 250; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(20)))
    if (!process_running_with(dir.string() + "/")) return true;
  return false;
}

}  // namespace orvane::testing

// The processes a test's stand-in scripts leave behind. A stand-in started
// from the test's own folder carries that folder in its command line, and so
// does the sleep of `hanging_body`, which runs under a name in that folder:
// found by name, a process killed before it could record its pid counts too.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/files.hpp"

namespace orvane::testing {

// Running and not a zombie: a zombie has ended, only nobody reaped it yet.
inline bool process_alive(int pid) {
  std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

// The parent of a process, from its stat line.
inline int parent_of(int pid) {
  std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto paren = text.rfind(')');
  if (paren == std::string::npos || paren + 4 >= text.size()) return -1;
  return std::atoi(text.c_str() + text.find(' ', paren + 2) + 1);
}

// A live process with `text` in its command line (a child of `parent` when given).
inline std::optional<int> process_with(const std::string& text, std::optional<int> parent = std::nullopt) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string pid = it->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (parent && parent_of(std::stoi(pid)) != *parent) continue;
    std::string cmdline = read_file(it->path() / "cmdline");
    std::ranges::replace(cmdline, '\0', ' ');
    if (cmdline.find(text) != std::string::npos && process_alive(std::stoi(pid))) return std::stoi(pid);
  }
  return std::nullopt;
}

inline bool process_running_with(const std::string& text) { return process_with(text).has_value(); }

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

// A pipe and a listening socket this process holds without close-on-exec, as
// a careless open leaves them: no child may receive either.
class InheritableDescriptors {
 public:
  InheritableDescriptors() {
    if (::pipe(pipe_) != 0) pipe_[0] = pipe_[1] = -1;
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener_ >= 0) ::listen(listener_, 1);
  }
  ~InheritableDescriptors() {
    for (int fd : {pipe_[0], pipe_[1], listener_})
      if (fd >= 0) ::close(fd);
  }
  InheritableDescriptors(const InheritableDescriptors&) = delete;
  InheritableDescriptors& operator=(const InheritableDescriptors&) = delete;

 private:
  int pipe_[2];
  int listener_;
};

// A process's descriptors that are pipes or sockets, with their targets ("pipe:[…]").
inline std::vector<std::pair<int, std::string>> channel_descriptors(int pid) {
  std::vector<std::pair<int, std::string>> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    const int fd = std::stoi(it->path().filename().string());
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (target.starts_with("socket:") || target.starts_with("pipe:")) found.emplace_back(fd, target);
  }
  return found;
}

// Of a child's descriptors beyond its standard streams (number, target), those
// that share a pipe or a socket with this process: what it inherited. Its own
// pipes and sockets, and its ends of connections it made, are other objects.
inline std::vector<std::string> inherited_descriptors(const std::vector<std::pair<int, std::string>>& theirs) {
  std::set<std::string> ours;
  for (const auto& [fd, target] : channel_descriptors(::getpid())) ours.insert(target);
  std::vector<std::string> inherited;
  for (const auto& [fd, target] : theirs)
    if (fd > 2 && ours.contains(target)) inherited.push_back(std::to_string(fd) + " -> " + target);
  return inherited;
}

// The same from a child's own listing: a JSON object from descriptor number to target.
inline std::vector<std::string> inherited_descriptors(const nlohmann::json& listed) {
  std::vector<std::pair<int, std::string>> theirs;
  for (const auto& [fd, target] : listed.items())
    if (target.is_string()) theirs.emplace_back(std::stoi(fd), target.get<std::string>());
  return inherited_descriptors(theirs);
}

inline std::vector<std::string> inherited_descriptors(int child_pid) {
  return inherited_descriptors(channel_descriptors(child_pid));
}

}  // namespace orvane::testing

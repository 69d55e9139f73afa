/*
 * Keeps the startup arguments and the executable to restart into behind one mutex, and swaps the
 * process image with execve. The exec call takes a copy of the arguments, so the lock is released
 * before the process is replaced.
 */
#include "platform/relaunch.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "runtime/child_process.hpp"

extern char** environ;

namespace orvane::platform::relaunch {

namespace {

std::mutex g_mutex;
std::vector<std::string> g_arguments;
std::optional<std::filesystem::path> g_requested;

}  // namespace

void remember_arguments(int argc, char** argv) {
  std::lock_guard lock(g_mutex);
  g_arguments.assign(argv, argv + argc);
}

void request(std::filesystem::path executable) {
  std::lock_guard lock(g_mutex);
  g_requested = std::move(executable);
}

std::optional<std::filesystem::path> requested() {
  std::lock_guard lock(g_mutex);
  return g_requested;
}

std::string exec(const std::filesystem::path& executable) {
  std::vector<std::string> arguments;
  {
    std::lock_guard lock(g_mutex);
    arguments = g_arguments;
  }
  // With nothing remembered, the new program still gets its own path as argv[0].
  if (arguments.empty()) arguments.push_back(executable.string());
  std::vector<char*> argv;
  // These pointers refer into `arguments`, which must stay alive and unchanged until execve has
  // run.
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (auto marked = runtime::close_descriptors_on_exec(); !marked) return marked.error().display();
  ::execve(executable.c_str(), argv.data(), environ);
  return std::string("execve: ") + std::strerror(errno);
}

}  // namespace orvane::platform::relaunch

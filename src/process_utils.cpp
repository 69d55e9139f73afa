#include "process_utils.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <thread>
#include <vector>

#include "util/file_read.hpp"
#include "util/file_write.hpp"

namespace orvane::process_utils {

namespace fs = std::filesystem;

namespace {

// Rounds of looking and killing: each catches what forked during the last.
constexpr int kEndRounds = 8;

bool names_owner(std::string_view environment, std::string_view entry) {
  for (std::size_t at = 0; at < environment.size();) {
    const auto end = environment.find('\0', at);
    if (environment.substr(at, end - at) == entry) return true;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return false;
}

// The processes of this user, other than this one, whose environment holds
// the entry. A process that ends meanwhile, or is not ours, cannot be read
// and is passed over.
std::vector<pid_t> processes_with(std::string_view entry) {
  std::vector<pid_t> found;
  std::error_code ec;
  const uid_t uid = ::getuid();
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
      continue;
    pid_t pid = 0;
    std::from_chars(name.data(), name.data() + name.size(), pid);
    struct stat st {};
    if (pid == ::getpid() || ::stat(it->path().c_str(), &st) != 0 || st.st_uid != uid) continue;
    auto environment = util::read_file_bytes(it->path() / "environ");
    if (environment && names_owner(*environment, entry)) found.push_back(pid);
  }
  return found;
}

}  // namespace

runtime::ChildSpec async_command_for_script(std::string program) {
  runtime::ChildSpec spec;
  spec.program = std::move(program);
  spec.kill_on_drop = false;
  return spec;
}

void end_processes_of(std::string_view owner) {
  const std::string entry = std::string(runtime::kOwnerVariable) + "=" + std::string(owner);
  for (int round = 0; round < kEndRounds; ++round) {
    const auto found = processes_with(entry);
    if (found.empty()) return;
    for (pid_t pid : found) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void end_own_children() { end_processes_of(runtime::own_process_identity()); }

void end_children_of_earlier_run(const fs::path& record) {
  if (auto recorded = util::read_whole_file(record)) {
    const std::string& owner = *recorded;
    int pid = 0;
    const auto [end, ec] = std::from_chars(owner.data(), owner.data() + owner.size(), pid);
    const bool plausible = ec == std::errc{} && pid > 0 && end != owner.data() + owner.size() && *end == ':' &&
                           owner != runtime::own_process_identity();
    // A run that is still going (its pid with the same start time) is left alone.
    if (plausible && runtime::process_identity(pid) != owner) end_processes_of(owner);
  }
  (void)util::write_file_replacing(record, runtime::own_process_identity(), util::Access::Private);
}

}  // namespace orvane::process_utils

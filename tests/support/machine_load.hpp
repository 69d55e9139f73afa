// A loaded machine for a test's duration: four processes that only spin per
// processor this process may run on (its affinity mask, so a test confined
// to two cores loads those two), and one that keeps the disk busy writing and
// syncing a file in a folder the test gives. All of them are killed when the
// object goes, on a failed assertion too, and die with the test process if it
// is killed first.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/child_lifetime.hpp"

namespace orvane::testing {

class MachineLoad {
 public:
  static constexpr int kBusyPerCore = 4;

  explicit MachineLoad(const std::filesystem::path& scratch) {
    const int cores = usable_cores();
    // The empty asm keeps the compiler from dropping the loop.
    for (int i = 0; i < kBusyPerCore * cores; ++i) start([] {
      for (;;) __asm__ volatile("");
    });
    // Opened before the fork: the child calls only what is safe after a
    // fork in a process with threads.
    const std::string file = (scratch / "disk-load.bin").string();
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot open " + file);
    start([fd] {
      static std::array<char, 1 << 20> block{};
      for (;;) {
        // 16 MiB written and synced, then the file starts over.
        for (int i = 0; i < 16; ++i)
          if (::write(fd, block.data(), block.size()) < 0) ::_exit(1);
        ::fsync(fd);
        ::ftruncate(fd, 0);
        ::lseek(fd, 0, SEEK_SET);
      }
    });
    ::close(fd);
  }
  ~MachineLoad() {
    for (pid_t pid : children_) ::kill(pid, SIGKILL);
    for (pid_t pid : children_) ::waitpid(pid, nullptr, 0);
  }
  MachineLoad(const MachineLoad&) = delete;
  MachineLoad& operator=(const MachineLoad&) = delete;

  static int usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  }
  std::size_t processes() const { return children_.size(); }

 private:
  template <typename Work>
  void start(Work work) {
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot fork a load process");
    if (pid == 0) {
      end_with_parent(parent);
      work();
      ::_exit(0);
    }
    children_.push_back(pid);
  }

  std::vector<pid_t> children_;
};

}  // namespace orvane::testing

// The single-instance lock: an exclusive, non-blocking flock on
// ".orvane-desktop.lock" in the data folder, held for the life of the
// process. Beside it a private socket lets a second launch ask the running
// instance to bring its window forward (the desktop's "reopen"); both sides
// give up on a silent peer after a second.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include <boost/asio/io_context.hpp>

namespace orvane::app::instance_lock {

inline constexpr const char* kLockFileName = ".orvane-desktop.lock";
inline constexpr const char* kReopenSocketName = ".orvane-desktop.sock";

// True exactly when the error is "would block": another process holds the lock.
bool is_desktop_instance_lock_conflict(const std::error_code& error);

class InstanceLock {
 public:
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Creates the directory chain (0700, and the folder itself made 0700 when it
  // existed with wider modes), opens the file (0600, never truncated
  // on open), takes the lock, then rewrites it as "pid=<pid>\n".
  static std::expected<std::unique_ptr<InstanceLock>, std::error_code> acquire(const std::filesystem::path& lock_file);

  // Listens for reopen requests; `on_reopen` runs on an io thread. The
  // listener lives and dies with the io context's tasks.
  void listen_for_reopen(boost::asio::io_context& io, std::function<void()> on_reopen);

 private:
  explicit InstanceLock(int fd, std::filesystem::path dir) : fd_(fd), dir_(std::move(dir)) {}
  int fd_;
  std::filesystem::path dir_;
  bool listening_ = false;
};

// Asks the instance holding the lock in `dir` to show its window; best effort.
void request_reopen(const std::filesystem::path& dir);

}  // namespace orvane::app::instance_lock

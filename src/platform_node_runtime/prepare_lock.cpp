/*
 * Guards the runtime root with flock on an open descriptor, which moves between RootLock objects
 * so that at most one of them closes it.
 */
#include "platform_node_runtime/prepare_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace orvane::platform_node_runtime {

namespace {

constexpr const char* kLockFileName = "prepare.lock";

bool flock_retrying(int fd, int operation) {
  while (::flock(fd, operation) != 0)
    if (errno != EINTR) return false;
  return true;
}

}  // namespace

runtime::AsyncMutex& prepare_lock() {
  static auto* lock = new runtime::AsyncMutex();
  return *lock;
}

RootLock RootLock::take(const std::filesystem::path& runtime_root) {
  std::error_code ec;
  // The error is dropped because a root that could not be created makes the open below fail.
  std::filesystem::create_directories(runtime_root, ec);
  int fd = ::open((runtime_root / kLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return RootLock();
  if (flock_retrying(fd, LOCK_EX | LOCK_NB)) return RootLock(fd, true);
  // errno still belongs to the failed flock, so no other call may come between. The shared request
  // blocks until an exclusive holder lets go; a failure here leaves through the close below.
  if (errno == EWOULDBLOCK && flock_retrying(fd, LOCK_SH)) return RootLock(fd, false);
  ::close(fd);
  return RootLock();
}

RootLock::RootLock(RootLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), exclusive_(std::exchange(other.exclusive_, false)) {}

RootLock& RootLock::operator=(RootLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    exclusive_ = std::exchange(other.exclusive_, false);
  }
  return *this;
}

RootLock::~RootLock() { release(); }

void RootLock::release() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the lock
  fd_ = -1;
  exclusive_ = false;
}

}  // namespace orvane::platform_node_runtime

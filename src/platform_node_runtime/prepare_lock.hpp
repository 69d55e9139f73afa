// The preparation locks. Within the process, one asynchronous mutex that
// reuse and preparation take before they touch the runtime root. Between
// processes (the release self-check is one), a file lock on
// "<runtime root>/prepare.lock" that every preparation holds until it ends:
// exclusively when it could be had at once, shared otherwise. Only the
// exclusive holder may remove folders under the root, since then no other
// process is extracting or checking there.
#pragma once

#include <filesystem>

#include "runtime/async_mutex.hpp"

namespace orvane::platform_node_runtime {

// Created on first use and never destroyed.
runtime::AsyncMutex& prepare_lock();

class RootLock {
 public:
  // Creates the root when missing. Blocking: waits while another process
  // holds the lock exclusively. When the lock file cannot be had, the lock
  // holds nothing and is not exclusive.
  static RootLock take(const std::filesystem::path& runtime_root);

  RootLock() = default;  // holds nothing
  RootLock(RootLock&& other) noexcept;
  RootLock& operator=(RootLock&& other) noexcept;
  ~RootLock();

  bool exclusive() const { return exclusive_; }

 private:
  RootLock(int fd, bool exclusive) : fd_(fd), exclusive_(exclusive) {}
  void release();
  int fd_ = -1;
  bool exclusive_ = false;
};

}  // namespace orvane::platform_node_runtime

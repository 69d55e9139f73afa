// The parts of the gateway that its request paths and background tasks share:
// the three service slots (each behind its own mutex, held only to copy a
// pointer), the one-permit recovery notification and the HTTP client.
#pragma once

#include <memory>
#include <mutex>

#include "config/fwd.hpp"
#include "llm/fwd.hpp"
#include "runtime/channel.hpp"
#include "storage/fwd.hpp"

namespace orvane::llm::client {

template <typename T>
class Slot {
 public:
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

using StorageSlot = Slot<storage::StorageEngine>;
using ConfigSlot = Slot<config::ConfigService>;
using ProviderSlot = Slot<provider::LlmProviderService>;

// Holds at most one pending permit: recoveries while the replay task is busy
// wake it once.
class RecoveryNotify {
 public:
  void notify() { (void)permits_.try_send(true); }
  runtime::Task<void> wait() { (void)co_await permits_.receive(); }

 private:
  runtime::Channel<bool> permits_{1};
};

}  // namespace orvane::llm::client

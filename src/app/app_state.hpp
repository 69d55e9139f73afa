// The shared application state: one instance per service type, placed by
// start-up in a fixed order and borrowed by commands for the life of the
// process. Placement may happen on any thread; lookups never block for long.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace orvane::app {

class AppState {
 public:
  template <typename T>
  void manage(std::shared_ptr<T> service) {
    std::lock_guard lock(mutex_);
    services_[std::type_index(typeid(T))] = std::move(service);
  }

  // The service of type T, or null while it has not been placed.
  template <typename T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = services_.find(std::type_index(typeid(T)));
    if (it == services_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> services_;
};

}  // namespace orvane::app

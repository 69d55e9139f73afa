// An in-memory credential store for unit tests: items in a map, every call
// counted, and each operation able to fail on demand with a fixed text.
#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "platform/credential_store.hpp"

namespace orvane::testing {

// Each operation takes the mutex, counts itself and only then checks its failure flag, so a failed
// call is counted but leaves the items unchanged.
class MemoryCredentialStore final : public platform::CredentialStore {
 public:
  std::expected<std::optional<std::string>, std::string> get(std::string_view service,
                                                             std::string_view account) override {
    std::lock_guard lock(mutex_);
    ++gets;
    if (fail_get) return std::unexpected("injected read failure");
    auto it = items_.find(key(service, account));
    // A missing item is a success holding an empty optional; the error side is used only for the
    // injected failure.
    if (it == items_.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }

  std::expected<void, std::string> set(std::string_view service, std::string_view account,
                                       std::string_view secret) override {
    std::lock_guard lock(mutex_);
    ++sets;
    if (fail_set) return std::unexpected("injected write failure");
    // Overwrites the secret already stored under the same service and account.
    items_[key(service, account)] = std::string(secret);
    return {};
  }

  std::expected<bool, std::string> remove(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    ++removes;
    if (fail_remove) return std::unexpected("injected delete failure");
    // Erasing a missing item yields false, not an error.
    return items_.erase(key(service, account)) > 0;
  }

  // Direct access that bypasses the counters and the injected failures.
  std::optional<std::string> peek(std::string_view service, std::string_view account) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(key(service, account));
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  void put(std::string_view service, std::string_view account, std::string secret) {
    std::lock_guard lock(mutex_);
    items_[key(service, account)] = std::move(secret);
  }

  // The flags stay in force until the test clears them. They and the counters are public and read
  // or written by the test without the lock, so change them while no other thread is using the
  // store.
  bool fail_get = false;
  bool fail_set = false;
  bool fail_remove = false;
  int gets = 0;
  int sets = 0;
  int removes = 0;

 private:
  // A pair keeps the two names apart: "ab" with "c" and "a" with "bc" would collide if simply
  // joined.
  static std::pair<std::string, std::string> key(std::string_view service, std::string_view account) {
    return {std::string(service), std::string(account)};
  }

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

}  // namespace orvane::testing

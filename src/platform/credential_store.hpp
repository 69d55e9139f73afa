// The OS credential store as the back end sees it: secrets kept under a
// service name and an account name. A missing item is an ordinary answer
// (nothing, or "no item removed"), never an error; errors carry the store's
// own text and never the secret. Implementations are safe to call from any
// thread and block until the store has answered.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::platform {

// The error text of a store that cannot be reached at all (no service on the
// bus, no answer in time) begins with this, so callers can tell it apart
// from a store that answered with a failure.
inline constexpr std::string_view kStoreUnreachable = "credential store unreachable: ";
inline bool is_store_unreachable(std::string_view error) { return error.starts_with(kStoreUnreachable); }

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The secret, or nothing when no item exists.
  virtual std::expected<std::optional<std::string>, std::string> get(std::string_view service,
                                                                     std::string_view account) = 0;
  // Creates the item or replaces its secret.
  virtual std::expected<void, std::string> set(std::string_view service, std::string_view account,
                                               std::string_view secret) = 0;
  // True when an item was removed, false when there was none.
  virtual std::expected<bool, std::string> remove(std::string_view service, std::string_view account) = 0;
};

}  // namespace orvane::platform

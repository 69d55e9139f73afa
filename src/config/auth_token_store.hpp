// The account's two tokens in the OS credential store, under the service
// "orvane.auth.v2" with the settings field name ("device_token",
// "refresh_token") as the account. The store keeps no state of its own; its
// answers are deliberately forgiving: anything unreadable is "no token", and
// a failed delete is not reported, because the settings service treats the
// credential store as the best place for a token, not the only one.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fwd.hpp"

namespace orvane::config::token_store {

inline constexpr std::string_view kService = "orvane.auth.v2";

class AuthTokenStore {
 public:
  explicit AuthTokenStore(std::shared_ptr<platform::CredentialStore> store) : store_(std::move(store)) {}

  // Nothing for a missing, empty or unreadable item.
  std::optional<std::string> get(std::string_view account) const;
  // Creates or replaces the item; a failure gives the credential store's text.
  std::expected<void, std::string> set(std::string_view account, std::string_view secret) const;
  // Removes the item; a missing item and every failure are ignored.
  void remove(std::string_view account) const;

 private:
  std::shared_ptr<platform::CredentialStore> store_;
};

}  // namespace orvane::config::token_store

namespace orvane::config {

// The one token store of the process, on the Secret Service.
std::shared_ptr<token_store::AuthTokenStore> default_token_store();

}  // namespace orvane::config

/*
 * Passes token reads, writes and deletes to the credential store under one fixed service name, and
 * builds the store object that the process shares.
 */
#include "config/auth_token_store.hpp"

#include "platform/secret_service_store.hpp"

namespace orvane::config::token_store {

std::optional<std::string> AuthTokenStore::get(std::string_view account) const {
  auto secret = store_->get(kService, account);
  // A failed read, a missing item and an empty secret all end as no token.
  if (!secret || !*secret || (*secret)->empty()) return std::nullopt;
  return std::move(**secret);
}

std::expected<void, std::string> AuthTokenStore::set(std::string_view account, std::string_view secret) const {
  return store_->set(kService, account, secret);
}

void AuthTokenStore::remove(std::string_view account) const { (void)store_->remove(kService, account); }

}  // namespace orvane::config::token_store

namespace orvane::config {

std::shared_ptr<token_store::AuthTokenStore> default_token_store() {
  // Built on the first call; the language runs this initialisation once even when threads race.
  static const auto store =
      std::make_shared<token_store::AuthTokenStore>(std::make_shared<platform::SecretServiceStore>());
  return store;
}

}  // namespace orvane::config

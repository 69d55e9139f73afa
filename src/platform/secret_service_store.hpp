// The credential store on the freedesktop Secret Service (GNOME Keyring and
// the like) through libsecret. Each secret is one item of the default
// collection, looked up by the attributes "service" and "account" under our
// own schema. Secrets must be UTF-8 text without NUL bytes, as the Secret
// Service stores text; anything else is refused before the store is asked.
#pragma once

#include "platform/credential_store.hpp"

namespace orvane::platform {

class SecretServiceStore final : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, std::string> get(std::string_view service,
                                                             std::string_view account) override;
  std::expected<void, std::string> set(std::string_view service, std::string_view account,
                                       std::string_view secret) override;
  std::expected<bool, std::string> remove(std::string_view service, std::string_view account) override;
};

}  // namespace orvane::platform

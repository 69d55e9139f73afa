// The real Secret Service of the test session under a service name of this
// process's own.
#pragma once

#include <unistd.h>

#include <string>

#include "platform/secret_service_store.hpp"

namespace orvane::testing {

// Tests run as parallel processes on one keyring and several write the same
// plugin accounts, so each process keeps its items under its own service name.
class ProcessScopedCredentialStore final : public platform::CredentialStore {
 public:
  std::expected<std::optional<std::string>, std::string> get(std::string_view service,
                                                             std::string_view account) override {
    return inner_.get(scoped(service), account);
  }
  std::expected<void, std::string> set(std::string_view service, std::string_view account,
                                       std::string_view secret) override {
    return inner_.set(scoped(service), account, secret);
  }
  std::expected<bool, std::string> remove(std::string_view service, std::string_view account) override {
    return inner_.remove(scoped(service), account);
  }

 private:
  static std::string scoped(std::string_view service) {
    return std::string(service) + "#" + std::to_string(::getpid());
  }
  platform::SecretServiceStore inner_;
};

}  // namespace orvane::testing

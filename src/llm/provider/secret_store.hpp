// Where provider-account secrets live: one credential-store item per account
// under the service "orvane.llm.v1", named by the account's secret reference
// ("provider-account:" + account id). The database only ever holds that
// reference. Errors carry the store's own text, never the secret.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "contracts/error.hpp"
#include "platform/fwd.hpp"

namespace orvane::llm::provider {

inline constexpr std::string_view kSecretService = "orvane.llm.v1";

// "provider-account:" + the account id.
std::string secret_ref_for(std::string_view account_id);

class LlmSecretStore {
 public:
  virtual ~LlmSecretStore() = default;
  // Replaces any earlier secret.
  virtual Result<void> set(std::string_view account, std::string_view secret) = 0;
  // The secret text; a missing item is InvalidInput "LLM 凭证不存在，请重新填写。".
  virtual Result<std::optional<std::string>> get(std::string_view account) = 0;
  // A missing item is no error.
  virtual Result<void> remove(std::string_view account) = 0;
};

// True for the error `get` gives when the item does not exist.
bool is_missing_secret(const OrvaneError& error);

// LlmSecretStore on the OS credential store; holds nothing but the store.
class SystemLlmSecretStore final : public LlmSecretStore {
 public:
  explicit SystemLlmSecretStore(std::shared_ptr<platform::CredentialStore> store) : store_(std::move(store)) {}

  Result<void> set(std::string_view account, std::string_view secret) override;
  Result<std::optional<std::string>> get(std::string_view account) override;
  Result<void> remove(std::string_view account) override;

 private:
  std::shared_ptr<platform::CredentialStore> store_;
};

}  // namespace orvane::llm::provider

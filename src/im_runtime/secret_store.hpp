// The IM credentials in the OS credential store: one item per account under
// the service "orvane.im.v1", named by the account's credential reference
// ("account:" + the account id), holding the platform's secret options as
// compact JSON. Holds no state; each call waits on D-Bus, so it runs on the
// blocking pool. Errors carry stable codes only, never the store's text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "contracts/error.hpp"
#include "platform/fwd.hpp"
#include "runtime/runtime.hpp"

namespace orvane::im_runtime::secret_store {

inline constexpr std::string_view kService = "orvane.im.v1";

class ImSecretStore {
 public:
  ImSecretStore(runtime::Runtime& rt, std::shared_ptr<platform::CredentialStore> store)
      : rt_(rt), store_(std::move(store)) {}

  // A missing item is InvalidInput "im_credentials_missing".
  runtime::Task<Result<std::string>> get(std::string reference);
  runtime::Task<Result<void>> set(std::string reference, std::string text);
  // A missing item counts as removed.
  runtime::Task<Result<void>> remove(std::string reference);
  // False only for a missing item; other failures are errors.
  runtime::Task<Result<bool>> is_available(std::string reference);

 private:
  runtime::Runtime& rt_;
  std::shared_ptr<platform::CredentialStore> store_;
};

}  // namespace orvane::im_runtime::secret_store

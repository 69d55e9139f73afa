// The market fixture with the MCP secret store on the real Secret Service of
// the test session; the accounts a test writes are deleted afterwards.
#pragma once

#include <cstdlib>
#include <unistd.h>

#include "commands/mcp_market/market_test_support.hpp"
#include "mcp/secret_store.hpp"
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

class McpMarketSecretTest : public McpMarketTest {
 protected:
  void SetUp() override {
    McpMarketTest::SetUp();
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(bus != nullptr && *bus != '\0') << "needs a D-Bus session with an unlocked keyring";
    secrets = std::make_shared<mcp::secret_store::SystemMcpSecretStore>(std::make_shared<ProcessScopedCredentialStore>());
  }
  void TearDown() override {
    for (const auto& account : written) (void)secrets->delete_secret(account);
    McpMarketTest::TearDown();
  }
  // Remembers the account for clean-up.
  std::string account(std::string name) {
    written.push_back(name);
    return name;
  }

  std::shared_ptr<mcp::secret_store::SystemMcpSecretStore> secrets;
  std::vector<std::string> written;
};

}  // namespace orvane::testing

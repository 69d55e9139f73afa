// The market fixture with the MCP secret store on the real Secret Service of
// the test session; the accounts a test writes are deleted afterwards.
#pragma once

#include <cstdlib>
#include <unistd.h>

#include "fakes/process_scoped_credential_store.hpp"
#include "mcp/market/market_test_support.hpp"
#include "mcp/secret_store.hpp"

namespace orvane::testing {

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

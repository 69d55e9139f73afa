/*
 * Checks a thin token layer over a credential store, using an in-memory store that can be told to
 * fail. Tokens are written and read through the layer, while the store is inspected or filled
 * directly to see which service name is used.
 */
#include <gtest/gtest.h>

#include "config/auth_token_store.hpp"
#include "fakes/memory_credential_store.hpp"

namespace {

using orvane::config::token_store::AuthTokenStore;
using orvane::testing::MemoryCredentialStore;

class AuthTokenStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryCredentialStore> credentials = std::make_shared<MemoryCredentialStore>();
  // Built from the store above, so the two members must keep this order.
  AuthTokenStore tokens{credentials};
};

TEST_F(AuthTokenStoreTest, KeepsTokensUnderTheAccountService) {
  ASSERT_TRUE(tokens.set("device_token", "access").has_value());
  EXPECT_EQ(credentials->peek("orvane.auth.v2", "device_token"), "access");
  EXPECT_EQ(tokens.get("device_token"), "access");
  EXPECT_EQ(tokens.get("refresh_token"), std::nullopt);
  // Other areas' items under the same account name are not the account's.
  credentials->put("orvane.llm.v1", "refresh_token", "provider secret");
  EXPECT_EQ(tokens.get("refresh_token"), std::nullopt);
  tokens.remove("device_token");
  EXPECT_EQ(credentials->peek("orvane.auth.v2", "device_token"), std::nullopt);
  tokens.remove("device_token");  // already gone: nothing to report
}

TEST_F(AuthTokenStoreTest, UnreadableAndEmptyItemsAreNoToken) {
  credentials->put("orvane.auth.v2", "device_token", "");
  EXPECT_EQ(tokens.get("device_token"), std::nullopt);
  credentials->put("orvane.auth.v2", "device_token", "access");
  // The item is still there; the failed read alone makes it count as no token.
  credentials->fail_get = true;
  EXPECT_EQ(tokens.get("device_token"), std::nullopt);
}

TEST_F(AuthTokenStoreTest, WriteFailuresCarryTheStoreTextAndDeleteFailuresAreSilent) {
  credentials->fail_set = true;
  auto set = tokens.set("device_token", "access");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error(), "injected write failure");
  credentials->fail_remove = true;
  tokens.remove("device_token");
  // Removal returns nothing, so the store's counter is what proves the delete was tried.
  EXPECT_EQ(credentials->removes, 1);
}

}  // namespace

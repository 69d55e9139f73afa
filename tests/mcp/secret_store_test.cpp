// The MCP secret store on the real Secret Service (the test session runs
// gnome-keyring under dbus-run-session), its error texts over a failing
// store, and the OAuth token set kept through it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes/memory_credential_store.hpp"
#include "mcp/oauth_store.hpp"
#include "mcp/secret_store.hpp"
#include "platform/secret_service_store.hpp"
#include "util/uuid.hpp"

namespace {

using namespace orvane::mcp;
using orvane::OrvaneError;

std::shared_ptr<secret_store::McpSecretStore> keyring_secrets() {
  // A failed EXPECT only records the failure, so the store is still built and returned. A run
  // without a bus shows this hint beside the failures that follow from it.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_TRUE(bus != nullptr && *bus != '\0') << "needs a D-Bus session with an unlocked keyring";
  return std::make_shared<secret_store::SystemMcpSecretStore>(std::make_shared<orvane::platform::SecretServiceStore>());
}

TEST(McpSecretStoreTest, KeepsSecretsOnTheSecretService) {
  auto store = keyring_secrets();
  // A fresh UUID keeps this account apart from items that earlier or parallel runs left in the
  // same keyring, so the first read can count on finding nothing.
  const std::string account = "mcp:test-" + orvane::util::new_uuid_v4() + ":api_key";

  auto missing = store->get_secret(account);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), OrvaneError::Kind::InvalidInput);
  EXPECT_EQ(missing.error().detail(), "MCP 密钥不存在，请重新填写配置。");
  EXPECT_TRUE(secret_store::is_missing_secret(missing.error()));
  // Deleting is idempotent: nothing has been stored yet, and both calls still succeed.
  EXPECT_TRUE(store->delete_secret(account));
  EXPECT_TRUE(store->delete_secret(account));

  ASSERT_TRUE(store->set_secret(account, "第一个"));
  // A second write to the same account replaces the first value instead of failing or adding an
  // item.
  ASSERT_TRUE(store->set_secret(account, "中文密钥 ✓"));
  EXPECT_EQ(store->get_secret(account).value_or(""), "中文密钥 ✓");
  ASSERT_TRUE(store->delete_secret(account));
  EXPECT_FALSE(store->get_secret(account));

  // The same item is what the platform store sees under the MCP service.
  orvane::platform::SecretServiceStore platform;
  ASSERT_TRUE(store->set_secret(account, "v"));
  // The platform store answers with an optional inside a result. value_or(std::nullopt) folds a
  // failed read into "absent", so either one fails the comparison with "v".
  EXPECT_EQ(platform.get("orvane.mcp", account).value_or(std::nullopt), "v");
  ASSERT_TRUE(store->delete_secret(account));
}

TEST(McpSecretStoreTest, NamesEveryStoreFailure) {
  auto memory = std::make_shared<orvane::testing::MemoryCredentialStore>();
  secret_store::SystemMcpSecretStore store(memory);
  memory->fail_get = memory->fail_set = memory->fail_remove = true;
  EXPECT_EQ(store.get_secret("a").error().display(), "内部错误: 读取系统密钥库失败: injected read failure");
  EXPECT_EQ(store.set_secret("a", "s").error().display(), "内部错误: 写入系统密钥库失败: injected write failure");
  EXPECT_EQ(store.delete_secret("a").error().display(), "内部错误: 删除系统密钥库凭证失败: injected delete failure");
  // get_secret gives an error both for an absent secret and for a failed read. Only the first may
  // count as missing, or an outage of the keyring would look like a secret that was never entered.
  EXPECT_FALSE(secret_store::is_missing_secret(store.get_secret("a").error()));
}

TEST(McpOAuthTokenStoreTest, LoadsSavesAndClearsTheTokenSet) {
  auto secrets = keyring_secrets();
  const std::string plugin = "test-" + orvane::util::new_uuid_v4();
  // The id doubles as the account name in the secret store, which lets the test write and read the
  // same item directly through secrets.
  EXPECT_EQ(oauth_store::oauth_credential_id(plugin), "mcp-oauth:" + plugin);
  oauth_store::KeyringCredentialStore tokens(secrets, plugin);

  // load has three outcomes: an error, a success without a value, and a success with a token set.
  // A missing item is the second, so the outer result must hold while the inner optional is empty.
  auto none = tokens.load();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // An item that exists but cannot be parsed is an error, not "no credentials". The last text is
  // valid JSON and still does not make a token set.
  for (const char* unreadable : {"x", "", R"({"client_id":1})"}) {
    ASSERT_TRUE(secrets->set_secret("mcp-oauth:" + plugin, unreadable));
    auto bad = tokens.load();
    ASSERT_FALSE(bad) << unreadable;
    EXPECT_EQ(bad.error().kind, oauth::OAuthError::Kind::Internal);
    EXPECT_TRUE(bad.error().detail.starts_with("解析 MCP OAuth 凭证失败: ")) << bad.error().detail;
  }

  oauth::StoredCredentials set{"cid", nlohmann::json{{"access_token", "at"}, {"token_type", "Bearer"}}, {"a", "b"},
                               std::nullopt};
  ASSERT_TRUE(tokens.save(set));
  // The stored text is compared as a whole, so field names, their order and the explicit null for
  // an absent time are all part of the format.
  EXPECT_EQ(secrets->get_secret("mcp-oauth:" + plugin).value_or(""),
            R"({"client_id":"cid","token_response":{"access_token":"at","token_type":"Bearer"},)"
            R"("granted_scopes":["a","b"],"token_received_at":null})");
  set.token_received_at = 1700000000;
  ASSERT_TRUE(tokens.save(set));
  auto back = tokens.load();
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ(oauth::to_json(**back).dump(), oauth::to_json(set).dump());

  EXPECT_TRUE(tokens.clear());
  EXPECT_TRUE(tokens.clear());
  EXPECT_FALSE(tokens.load().value_or(std::nullopt).has_value());
}

TEST(McpOAuthTokenStoreTest, NamesSecretStoreFailures) {
  auto memory = std::make_shared<orvane::testing::MemoryCredentialStore>();
  auto secrets = std::make_shared<secret_store::SystemMcpSecretStore>(memory);
  oauth_store::KeyringCredentialStore tokens(secrets, "p");
  memory->fail_get = memory->fail_set = memory->fail_remove = true;
  // Each layer puts its own prefix before the message below it. display() also adds the OAuth
  // error's "Internal error: ", which the detail checked for save and clear does not carry.
  EXPECT_EQ(tokens.load().error().display(),
            "Internal error: 读取 MCP OAuth 凭证失败: 内部错误: 读取系统密钥库失败: injected read failure");
  EXPECT_EQ(tokens.save({}).error().detail, "写入 MCP OAuth 凭证失败: 内部错误: 写入系统密钥库失败: injected write failure");
  EXPECT_EQ(tokens.clear().error().detail,
            "删除 MCP OAuth 凭证失败: 内部错误: 删除系统密钥库凭证失败: injected delete failure");
}

}  // namespace

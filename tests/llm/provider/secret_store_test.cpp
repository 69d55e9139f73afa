// The provider secret store: its error texts over a failing store, and one
// round trip through a real Secret Service under "orvane.llm.v1" when the test
// session provides one (scripts/test-session.sh).
#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes/memory_credential_store.hpp"
#include "llm/provider/secret_store.hpp"
#include "platform/secret_service_store.hpp"
#include "util/uuid.hpp"

namespace {

using namespace orvane::llm::provider;

// Drives SystemLlmSecretStore over two backends: an in-memory store whose operations can be made
// to fail, and the session's real Secret Service. The first shows how each failure is worded and
// that removing an absent item succeeds; the second shows that a secret survives set, get and
// remove.
TEST(LlmSecretStoreTest, NamesEveryFailureAndTreatsAMissingItemAsMissing) {
  auto memory = std::make_shared<orvane::testing::MemoryCredentialStore>();
  SystemLlmSecretStore store(memory);
  auto missing = store.get("provider-account:x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_missing_secret(missing.error()));
  EXPECT_EQ(missing.error().display(), "非法输入: LLM 凭证不存在，请重新填写。");
  EXPECT_TRUE(store.remove("provider-account:x"));

  ASSERT_TRUE(store.set("provider-account:x", "{}"));
  EXPECT_EQ(memory->peek(kSecretService, "provider-account:x"), "{}");

  memory->fail_get = memory->fail_set = memory->fail_remove = true;
  EXPECT_EQ(store.get("a").error().display(), "内部错误: 读取 LLM 系统密钥库失败: injected read failure");
  EXPECT_EQ(store.set("a", "s").error().display(), "内部错误: 写入 LLM 系统密钥库失败: injected write failure");
  EXPECT_EQ(store.remove("a").error().display(), "内部错误: 删除 LLM 系统密钥库凭证失败: injected delete failure");
  // A failed read must stay distinct from an absent item, or a caller would take an unreachable
  // store for an account without a secret.
  EXPECT_FALSE(is_missing_secret(store.get("a").error()));
}

TEST(LlmSecretStoreTest, RoundTripsThroughTheSecretService) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // An empty address counts as unset. The test fails instead of skipping, so a run without a
  // session cannot pass unnoticed.
  if (bus == nullptr || *bus == '\0') GTEST_FAIL() << "no D-Bus session: run inside scripts/test-session.sh";
  auto keyring = std::make_shared<orvane::platform::SecretServiceStore>();
  SystemLlmSecretStore store(keyring);
  // A fresh id keeps this item apart from others in the real keyring.
  std::string ref = secret_ref_for(orvane::util::new_uuid_v4());
  ASSERT_TRUE(store.set(ref, R"({"version":1,"values":{"apiKey":"k"}})"));
  auto read = store.get(ref);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, R"({"version":1,"values":{"apiKey":"k"}})");
  // Reads past the wrapper with the service name spelled out, so a changed constant is noticed.
  EXPECT_EQ(keyring->get("orvane.llm.v1", ref).value_or(std::nullopt), R"({"version":1,"values":{"apiKey":"k"}})");
  ASSERT_TRUE(store.remove(ref));
  EXPECT_TRUE(is_missing_secret(store.get(ref).error()));
}

}  // namespace

// The remembered login password through the dispatcher, over the in-memory
// credential store placed in the application state.
#include <gtest/gtest.h>

#include "auth/remembered_password.hpp"
#include "config/auth_token_store.hpp"
#include "fakes/memory_credential_store.hpp"
#include "ipc/dispatch_harness.hpp"
#include "util/sha256.hpp"

namespace {

using orvane::ipc::Json;

// Drives the save, read and clear commands through the dispatcher, with a token store over an
// in-memory credential store registered in the application state. The test keeps a shared pointer
// to that credential store, so it can look at what was written, count the writes and switch on
// failures while the commands use the same object. Requests are wrapped under "req", as the
// commands expect.
class RememberedPasswordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness.state.manage<orvane::config::token_store::AuthTokenStore>(
        std::make_shared<orvane::config::token_store::AuthTokenStore>(credentials));
  }
  // A call that yields no answer becomes a rejection, so a test fails on its ok check instead of
  // reading an empty optional.
  orvane::ipc::Answer call(const std::string& command, Json req) {
    return harness.call(command, Json{{"req", std::move(req)}}).value_or(orvane::ipc::Answer::reject("unknown"));
  }
  Json read(std::string email) { return call("auth_get_remembered_login_password", {{"email", email}}).value; }

  orvane::testing::DispatchHarness harness;
  std::shared_ptr<orvane::testing::MemoryCredentialStore> credentials =
      std::make_shared<orvane::testing::MemoryCredentialStore>();
};

TEST_F(RememberedPasswordTest, AddressesDifferingInAsciiCaseAndBlanksShareAnEntry) {
  // The request may also be an array in field order, here the address and then the password.
  ASSERT_TRUE(call("auth_save_remembered_login_password", Json::array({" User@Example.TEST ", "s3cret"})).ok);
  EXPECT_EQ(read("user@example.test").dump(), R"({"password":"s3cret"})");
  auto account = orvane::auth::remembered_login_password_account("USER@example.test");
  // The account name is built from the trimmed, lower-cased address and holds only its hash, so
  // different spellings lead to one entry.
  EXPECT_EQ(account, "remembered_login_password:" + orvane::util::sha256_hex("user@example.test"));
  auto stored = credentials->get("orvane.auth.v2", *account);
  EXPECT_EQ(stored.value(), "s3cret");
  // A non-ASCII capital is not folded.
  ASSERT_TRUE(call("auth_save_remembered_login_password", {{"email", "Élan@x"}, {"password", "p"}}).ok);
  // Folding covers ASCII letters only, so "Élan@x" and "élan@x" hash differently and the second
  // has no entry.
  EXPECT_TRUE(read("élan@x")["password"].is_null());
}

TEST_F(RememberedPasswordTest, EmptyPasswordsAndClearingRemoveTheEntry) {
  ASSERT_TRUE(call("auth_save_remembered_login_password", {{"email", "a@x"}, {"password", "p"}}).ok);
  // Saving an empty password acts as a removal. The save before it matters: without it, the null
  // read would prove nothing.
  ASSERT_TRUE(call("auth_save_remembered_login_password", {{"email", "a@x"}, {"password", ""}}).ok);
  EXPECT_TRUE(read("a@x")["password"].is_null());
  ASSERT_TRUE(call("auth_save_remembered_login_password", {{"email", "a@x"}, {"password", "p"}}).ok);
  ASSERT_TRUE(call("auth_clear_remembered_login_password", {{"email", "a@x"}}).ok);
  EXPECT_TRUE(read("a@x")["password"].is_null());
  // Clearing an address that was never saved succeeds, so callers need not check first.
  EXPECT_TRUE(call("auth_clear_remembered_login_password", {{"email", "never@x"}}).ok);
}

TEST_F(RememberedPasswordTest, BlankAddressesTouchNothingAndFailuresAreReported) {
  // A blank address is accepted without an error, so the unchanged write count is what shows that
  // nothing was stored.
  auto sets = credentials->sets;
  ASSERT_TRUE(call("auth_save_remembered_login_password", {{"email", "  "}, {"password", "p"}}).ok);
  EXPECT_EQ(credentials->sets, sets);
  EXPECT_TRUE(read(" ")["password"].is_null());

  credentials->fail_set = true;
  auto failed = call("auth_save_remembered_login_password", {{"email", "a@x"}, {"password", "p"}});
  EXPECT_FALSE(failed.ok);
  // The keyring's own fault, as for a provider key; its words stay in the log.
  EXPECT_EQ(failed.value["code"], "OVX-STORAGE-4104") << failed.value.dump();
  EXPECT_EQ(failed.value.dump().find("injected"), std::string::npos);
  // A failing read is not reported as a fault: the caller sees a null password, just as for an
  // address with no entry.
  credentials->fail_get = true;
  EXPECT_TRUE(read("a@x")["password"].is_null());

  // One element is too few, because the password is missing.
  auto bad = call("auth_save_remembered_login_password", Json::array({"a@x"}));
  EXPECT_EQ(bad.value["code"], "OVX-FILE-4003");  // the reader's text stays in the log
}

}  // namespace

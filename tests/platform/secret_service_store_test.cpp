// The Secret Service store against a real Secret Service: the test session
// (scripts/test-session.sh) runs a private D-Bus with an unlocked
// gnome-keyring. Every test uses its own service name, so runs never meet.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/secret_service_store.hpp"
#include "util/uuid.hpp"

namespace {

using orvane::platform::SecretServiceStore;

// Carries the service and the account, joined by a newline, from run_probe to the new process.
// Where it is not set, the probe skips itself.
constexpr const char* kProbeEnv = "ORVANE_TEST_CREDENTIAL_PROBE";

class SecretServiceStoreTest : public ::testing::Test {
 protected:
  // A fatal failure in here makes gtest skip the test body, but TearDown still runs.
  void SetUp() override {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus == nullptr || *bus == '\0') GTEST_FAIL() << "no D-Bus session: run inside scripts/test-session.sh";
    // One write up front, so a keyring that is locked or not yet serving
    // fails here with the store's own text.
    auto ready = store.set(service, "a", "ready");
    ASSERT_TRUE(ready.has_value()) << "the Secret Service refuses writes: " << ready.error();
    ASSERT_TRUE(store.remove(service, "a").has_value());
  }
  // Runs after failed assertions too. Results are dropped because a test may have removed its
  // items already. The thread test uses other accounts and removes those itself.
  void TearDown() override {
    for (const char* account : {"a", "b"}) (void)store.remove(service, account);
    (void)store.remove(other_service, "a");
  }

  SecretServiceStore store;
  // gtest builds a new fixture object for each test, so both names are fresh every time.
  std::string service = "orvane.test." + orvane::util::new_uuid_v4();
  std::string other_service = "orvane.test." + orvane::util::new_uuid_v4();
};

TEST_F(SecretServiceStoreTest, StoresReplacesAndRemovesByServiceAndAccount) {
  // The answer has two layers: the outer one holds an error, the inner one is empty when no item
  // exists. A missing item is therefore a success without a value.
  auto missing = store.get(service, "a");
  ASSERT_TRUE(missing.has_value()) << missing.error();
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(store.set(service, "a", "first").has_value());
  ASSERT_TRUE(store.set(service, "a", "second").has_value());
  ASSERT_TRUE(store.set(service, "b", "other account").has_value());
  ASSERT_TRUE(store.set(other_service, "a", "other service").has_value());
  EXPECT_EQ(store.get(service, "a").value(), "second");
  EXPECT_EQ(store.get(service, "b").value(), "other account");
  EXPECT_EQ(store.get(other_service, "a").value(), "other service");

  // The value tells whether an item was there, so a second removal answers false and is not an
  // error.
  EXPECT_EQ(store.remove(service, "a").value(), true);
  EXPECT_EQ(store.remove(service, "a").value(), false);
  EXPECT_FALSE(store.get(service, "a").value().has_value());
  EXPECT_EQ(store.get(service, "b").value(), "other account");
}

TEST_F(SecretServiceStoreTest, KeepsTextSecretsExactlyAndRefusesOthers) {
  // The empty secret must come back as an empty string, which differs from the empty optional of a
  // missing item.
  for (std::string secret : {std::string("令牌 ✓ with spaces\tand\nlines"), std::string(4096, 'x'), std::string()}) {
    ASSERT_TRUE(store.set(service, "a", secret).has_value());
    EXPECT_EQ(store.get(service, "a").value(), secret);
  }
  // The explicit length 8 keeps the null byte and the text after it; without it the string would
  // end at "cut". The second value is not valid UTF-8. Each refused write must leave the earlier
  // secret in place.
  for (std::string bad : {std::string("cut\0here", 8), std::string("\xff\xfe")}) {
    ASSERT_TRUE(store.set(service, "a", "kept").has_value());
    EXPECT_FALSE(store.set(service, "a", bad).has_value());
    EXPECT_EQ(store.get(service, "a").value(), "kept");
  }
}

TEST_F(SecretServiceStoreTest, CallsFromManyThreadsAtOnceKeepTheirOwnItems) {
  // The settings service calls the store from whichever pool thread runs it.
  std::vector<std::thread> threads;
  // One slot per thread, sized before any thread starts, so the threads count without a lock and
  // no slot moves.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // All threads share one service and differ only by account. Thread 3 in its last round
      // writes "thread-3-4", so a value that strayed from another thread is recognised.
      std::string account = "thread-" + std::to_string(t);
      for (int round = 0; round < 5; ++round) {
        std::string secret = account + "-" + std::to_string(round);
        if (!store.set(service, account, secret)) ++failures[t];
        auto read = store.get(service, account);
        if (!read || *read != secret) ++failures[t];
      }
      // An error and a removal that found nothing both count as a failure here.
      if (!store.remove(service, account).value_or(false)) ++failures[t];
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(8, 0));
}

// Runs this test binary again with only the probe below; answers its output.
std::string run_probe(const std::string& service, const std::string& account) {
  std::array<int, 2> out{};
  if (::pipe(out.data()) != 0) return "pipe failed";
  // The exec after the fork is what makes the process fresh: nothing the parent's store holds in
  // memory survives it. The variable is set in the child only. If the exec fails, the child exits
  // with 127 and the text stays empty.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::setenv(kProbeEnv, (service + "\n" + account).c_str(), 1);
    ::execl("/proc/self/exe", "orvane_tests", "--gtest_also_run_disabled_tests",
            "--gtest_filter=SecretServiceStoreProbe.DISABLED_PrintsStoredSecret", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  std::array<char, 4096> buffer{};
  // The read ends only when every write end of the pipe is closed, which is why the parent closes
  // its own copy first.
  for (ssize_t n; (n = ::read(out[0], buffer.data(), buffer.size())) > 0;) text.append(buffer.data(), n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // This holds gtest's own lines as well, so callers search it instead of comparing the whole.
  return text;
}

TEST_F(SecretServiceStoreTest, ASecretStoredHereIsReadByAFreshProcess) {
  ASSERT_TRUE(store.set(service, "a", "handed over").has_value());
  std::string output = run_probe(service, "a");
  EXPECT_NE(output.find("probe-secret=[handed over]\n"), std::string::npos) << output;
  ASSERT_TRUE(store.remove(service, "a").has_value());
  output = run_probe(service, "a");
  EXPECT_NE(output.find("probe-secret=none\n"), std::string::npos) << output;
}

// Only run by the test above, in its own process.
TEST(SecretServiceStoreProbe, DISABLED_PrintsStoredSecret) {
  const char* probe = std::getenv(kProbeEnv);
  if (probe == nullptr) GTEST_SKIP() << "started only by ASecretStoredHereIsReadByAFreshProcess";
  std::string text(probe);
  // Splits at the first newline, so the service name must not contain one.
  auto newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos);
  auto secret = SecretServiceStore().get(text.substr(0, newline), text.substr(newline + 1));
  ASSERT_TRUE(secret.has_value()) << secret.error();
  // The brackets keep an empty secret, printed as [], apart from a missing one, printed as none.
  std::printf("probe-secret=%s\n", secret->has_value() ? ("[" + **secret + "]").c_str() : "none");
  std::fflush(stdout);
}

}  // namespace

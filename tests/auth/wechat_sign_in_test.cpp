// WeChat sign-in against the fake cloud: start, polling to confirmation, and
// every way polling ends. Poll limits are shortened; the count stays 90.
#include <gtest/gtest.h>

#include "auth/wechat_sign_in.hpp"
#include "commands/auth_test_support.hpp"
#include "http/client.hpp"

namespace {

using namespace orvane::auth;
using orvane::fakes::FakeCloud;
using nlohmann::json;

// The 1 ms interval lets a test run through all 90 polls quickly.
constexpr WeChatPollLimits kFast{std::chrono::milliseconds(1), 90};

// Fixture for the WeChat flow. Tests either run the whole sign-in, with start, browser, polling
// and store, or use poll() to exercise the polling alone.
class AuthWeChatTest : public orvane::testing::AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    // The fake shell opens https addresses, the scheme of the scripted authorization URL.
    harness.shell.accepted_schemes = {"https"};
  }
  // The session and poll token contain &, + and =, which would change the meaning of a query
  // string if they were sent unescaped.
  void script_start() {
    cloud.on_json("GET", "/auth/wechat/start", 200,
                  {{"authorization_url", "https://open.example.test/qr"}, {"session", "s&1"}, {"poll_token", "p+=2"}});
  }
  // Polls without a start request or a store. The raw failure is returned, so a test can read its
  // status and detail before turning it into a client fault.
  std::expected<json, AuthHttpFailure> poll() {
    orvane::http::Client client;
    auto url = build_wechat_poll_url(cloud.base_url(), "s", "p");
    return run(wait_for_wechat_login(client, url, kFast));
  }
  std::size_t polls() const { return cloud.requests("GET", "/auth/wechat/poll").size(); }
  std::int64_t exp = now_unix_seconds() + 3600;
};

TEST_F(AuthWeChatTest, PollsUntilConfirmedAndStoresTheSession) {
  script_start();
  cloud.on_json("GET", "/auth/wechat/poll", 200, {{"status", "pending"}});
  // A status that isn't text, like the array in the next answer, doesn't end the polling; both are
  // treated as still pending.
  cloud.on_json("GET", "/auth/wechat/poll", 200, {{"status", 3}});
  cloud.on_json("GET", "/auth/wechat/poll", 200, json::array());
  // The confirming answer carries the tokens next to its status, so no further request is needed
  // to fetch them.
  json confirmed = FakeCloud::token_answer("w-1", "w@example.test", exp);
  confirmed["status"] = "confirmed";
  cloud.on_json("GET", "/auth/wechat/poll", 200, confirmed);
  auto result = run(auth_wechat_login(harness.shell, *cfg, *reporter, kFast));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->user_id, "w-1");
  // Three open answers and the confirming one make four polls.
  EXPECT_EQ(polls(), 4u);
  auto poll = cloud.requests("GET", "/auth/wechat/poll")[0];
  // The values are percent-encoded: & becomes %26, + becomes %2B and = becomes %3D, so s&1 stays a
  // single parameter.
  EXPECT_EQ(FakeCloud::query(poll), "session=s%261&poll_token=p%2B%3D2");
  EXPECT_EQ(poll.header("Accept"), "application/json");
  EXPECT_EQ(harness.shell.tried_urls, std::vector<std::string>{"https://open.example.test/qr"});
  EXPECT_EQ(settings().user_id, "w-1");
  EXPECT_EQ(cloud.requests("GET", "/auth/wechat/start")[0].target, "/auth/wechat/start?client=desktop");
  // The start and every poll leave their API result.
  EXPECT_EQ(reporter->snapshot().api_results.size(), 5u);
}

TEST_F(AuthWeChatTest, NinetyOpenAnswersEndInATimeoutWithoutAFurtherPoll) {
  // The last reply of a route repeats, so this one answers all 90 polls.
  cloud.on_json("GET", "/auth/wechat/poll", 200, {{"status", "pending"}});
  auto result = poll();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(polls(), 90u);
  EXPECT_EQ(result.error().error().detail(), "微信登录轮询超时");
  // The conversion consumes the error, so its detail is read first. The Auth1008 passed in doesn't
  // override the timeout, which keeps its own network code.
  auto fault = std::move(result.error()).into_client_fault("auth.wechat.poll", DesktopErrorCode::Auth1008);
  EXPECT_EQ(orvane::contracts::desktop_fault::as_str(fault.code()), "OVX-NET-2002");
  EXPECT_EQ(events->last_fault()["source_kind"], "timeout");
}

TEST_F(AuthWeChatTest, EveryOtherEndOfPollingIsImmediate) {
  struct Case {
    orvane::fakes::Reply reply;
    const char* code;
    std::optional<std::uint16_t> status;
  };
  // A 410 and an expired status both count as a timeout, but only the 410 reports an HTTP status.
  // An unreadable body with status 200 does report its 200.
  const Case cases[] = {
      {FakeCloud::json(410, json::object()), "OVX-NET-2002", 410},
      {FakeCloud::json(404, json::object()), "OVX-CLOUD-2101", 404},
      {FakeCloud::json(403, json::object()), "OVX-AUTH-1008", 403},
      {FakeCloud::json(200, {{"status", "expired"}}), "OVX-NET-2002", std::nullopt},
      {FakeCloud::raw(200, "<html>"), "OVX-CLOUD-2102", 200},
  };
  std::size_t before = 0;
  for (const auto& c : cases) {
    cloud.on("GET", "/auth/wechat/poll", c.reply);
    auto result = poll();
    ASSERT_FALSE(result.has_value()) << c.code;
    // Exactly one more poll than before shows that the answer ended the polling at once, with no
    // retry.
    EXPECT_EQ(polls(), before + 1) << c.code;
    before = polls();
    EXPECT_EQ(result.error().status(), c.status) << c.code;
    auto fault = std::move(result.error()).into_client_fault("auth.wechat.poll", DesktopErrorCode::Auth1008);
    EXPECT_EQ(orvane::contracts::desktop_fault::as_str(fault.code()), c.code);
  }
}

TEST_F(AuthWeChatTest, StartFailuresAndUnusableAnswers) {
  struct Case {
    orvane::fakes::Reply reply;
    const char* code;
    const char* operation;
  };
  // Besides the plain 500, a start answer is refused when it names session twice, lacks the poll
  // token, or gives an authorization URL with the weixin scheme.
  const Case cases[] = {
      {FakeCloud::json(500, json::object()), "OVX-CLOUD-2101", "auth.wechat.start"},
      {FakeCloud::raw(200, R"({"authorization_url":"https://a","session":"s","poll_token":"p","session":"t"})"),
       "OVX-CLOUD-2102", "auth.wechat.start"},
      {FakeCloud::json(200, {{"authorization_url", "https://a"}, {"session", "s"}}), "OVX-CLOUD-2102",
       "auth.wechat.start"},
      {FakeCloud::json(200, {{"authorization_url", "weixin://x"}, {"session", "s"}, {"poll_token", "p"}}),
       "OVX-CLOUD-2102", "auth.wechat.start"},
  };
  // All replies are queued up front; each sign-in below makes one start request and so takes the
  // next one.
  for (const auto& c : cases) cloud.on("GET", "/auth/wechat/start", c.reply);
  for (const auto& c : cases) {
    auto result = run(auth_wechat_login(harness.shell, *cfg, *reporter, kFast));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(orvane::contracts::desktop_fault::as_str(result.error().code()), c.code);
    EXPECT_EQ(events->last_fault()["operation"], c.operation);
  }
  // The failures must be found before the browser is opened. This has to be checked before the
  // usable start answer below, which does lead to an opened URL.
  EXPECT_TRUE(harness.shell.tried_urls.empty());

  // A confirmed answer without usable tokens fails in the store, not the poll.
  script_start();
  // The poll looks at the status alone and accepts this answer; the missing tokens come to light
  // when the session is stored, hence the persist operation in the fault.
  cloud.on_json("GET", "/auth/wechat/poll", 200, {{"status", "confirmed"}});
  auto answer = call("auth_wechat_login");
  EXPECT_EQ(fault_code(answer), "OVX-CLOUD-2102");
  EXPECT_EQ(events->last_fault()["operation"], "auth.wechat.persist");
}

}  // namespace

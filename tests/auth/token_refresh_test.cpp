// The token refresh against the fake cloud: when the loop refreshes, one
// request for callers that arrive together, what each answer yields, the
// loop's back-off, and new tokens kept through a concurrent settings save.
#include <gtest/gtest.h>

#include <future>

#include "auth/token_refresh.hpp"
#include "commands/auth_test_support.hpp"

namespace {

using namespace orvane::auth;
using orvane::OrvaneError;
using orvane::fakes::FakeCloud;
using nlohmann::json;
using std::chrono::seconds;

// Fixture for the refresh tests. The helpers script the fake cloud's refresh route and count what
// reached it, so a test can tell a refresh that was skipped from one that was sent and answered.
class AuthRefreshTest : public orvane::testing::AuthTest {
 protected:
  std::size_t refresh_posts() const { return cloud.requests("POST", "/auth/refresh").size(); }
  // The answer carries refresh-1 while a signed-in session starts with refresh-0, so finding
  // refresh-1 in the settings proves that the exchange was made and its result stored.
  void answer_refresh(std::int64_t exp, std::string user = "user-1") {
    cloud.on_json("POST", "/auth/refresh", 200, FakeCloud::token_answer(user, "user@example.test", exp, "refresh-1"));
  }
  // A refresh of a token that expires now, once its exchange has reached the cloud,
  // which holds the answer ("refresh-new") for 300 ms.
  auto refresh_in_exchange() {
    // With no validity left, the 1800 s minimum below is sure to require an exchange.
    signed_in(now_unix_seconds());
    auto reply = FakeCloud::json(200, FakeCloud::token_answer("user-1", "e", now_unix_seconds() + 3600, "refresh-new"));
    reply.delay = std::chrono::milliseconds(300);
    cloud.on("POST", "/auth/refresh", reply);
    // The refresh runs as a task on the harness runtime, which leaves the test thread free to
    // change the settings while the answer is held back.
    auto refreshing = orvane::storage::testing::start_task(harness.runtime(),
                                                           refresh_auth_tokens_with_min_validity(*cfg, 1800));
    while (refresh_posts() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The future is handed over once the POST has been counted. An edit made straight after the
    // return therefore falls between the request and the storing of its answer, which is the
    // window the callers test.
    return refreshing;
  }
};

TEST_F(AuthRefreshTest, TheLoopRefreshesAtThirtyMinutesAndNotASecondEarlier) {
  std::int64_t fresh = now_unix_seconds() + 7200;
  answer_refresh(fresh);
  RefreshSchedule schedule;
  // One second past the margin: nothing is sent.
  signed_in(now_unix_seconds() + 1801);
  // 1801 s of validity lie outside the 1800 s margin, so the step counts as skipped and asks for
  // the normal 60 s wait.
  EXPECT_EQ(run(refresh_loop_step(*cfg, schedule)), seconds(60));
  EXPECT_EQ(refresh_posts(), 0u);

  // Exactly 1800 s already lies inside the margin. The wait is 60 s after a successful refresh
  // too, so only the request count tells this step from the one before.
  signed_in(now_unix_seconds() + 1800);
  EXPECT_EQ(run(refresh_loop_step(*cfg, schedule)), seconds(60));
  ASSERT_EQ(refresh_posts(), 1u);
  auto sent = cloud.requests("POST", "/auth/refresh")[0];
  EXPECT_EQ(sent.body, R"({"refresh_token":"refresh-0"})");
  // The refresh token in the body is the only credential sent; the expiring access token must not
  // go along as a header.
  EXPECT_FALSE(sent.header("Authorization").has_value());
  EXPECT_EQ(settings().refresh_token, "refresh-1");
  EXPECT_EQ(settings().access_token_expires_at, fresh);
  EXPECT_EQ(events->with_message("access_token refresh 成功").size(), 1u);
}

TEST_F(AuthRefreshTest, TheSpawnedLoopChecksAtOnceAndRecordsTheExchange) {
  answer_refresh(now_unix_seconds() + 7200);
  // 60 s of validity is well inside the margin, so the loop's first check has to refresh. Had the
  // loop waited before checking, the 10 s deadline below would pass first.
  signed_in(now_unix_seconds() + 60);
  spawn_refresh_loop(harness.runtime(), cfg, reporter);
  // The loop works in the background, so the test polls the settings. The steady clock keeps the
  // deadline independent of changes to the wall clock.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (settings().refresh_token != "refresh-1" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait can also end at the deadline, so the token is checked again here.
  EXPECT_EQ(settings().refresh_token, "refresh-1");
  auto results = reporter->snapshot().api_results;
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].ok);
  EXPECT_EQ(results[0].method, "POST");
  EXPECT_EQ(results[0].status_code, 200);
}

TEST_F(AuthRefreshTest, TheLoopBacksOffAfterFailuresAndPausesWhenTheSessionIsGone) {
  // Replies of one route are served in order: the first step meets the 500, the second the 401.
  cloud.on_json("POST", "/auth/refresh", 500, {{"detail", "busy"}});
  cloud.on_json("POST", "/auth/refresh", 401, {{"detail", "invalid_refresh_token"}});
  signed_in(now_unix_seconds() + 60);
  RefreshSchedule schedule;
  // One failure doubles the normal wait: 60 s becomes 120 s.
  EXPECT_EQ(run(refresh_loop_step(*cfg, schedule)), seconds(120));
  auto warned = events->with_message("refresh /auth/refresh 调用失败（临时故障，将退避重试）");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].fields["attempts"], "1");
  // Only the start is compared, since the reason phrase and the cloud's detail follow the status
  // number.
  EXPECT_TRUE(warned[0].fields["error"].starts_with("云端服务错误: refresh /auth/refresh 失败(500")) << warned[0].fields["error"];
  // A 401 with a JSON body means the session is gone, so the wait goes straight to the 600 s pause
  // instead of the 240 s that a second failure would give.
  EXPECT_EQ(run(refresh_loop_step(*cfg, schedule)), seconds(600));
  EXPECT_EQ(events->with_message("refresh_token 已失效，需要重新登录；停止紧凑重试").size(), 1u);
  EXPECT_TRUE(settings().refresh_token.has_value());  // the refresh never signs out by itself
  // The count still holds the 500 alone: an expired session neither adds a failure nor resets the
  // count.
  EXPECT_EQ(schedule.failures(), 1u);
}

TEST_F(AuthRefreshTest, TheLoopDoesNothingWithoutAnExpiry) {
  signed_in(now_unix_seconds());
  // Signing in sets an expiry, so it has to be removed afterwards. Without one the loop can't
  // judge the remaining validity and skips, even though a refresh token is present.
  edit([](auto& s) { s.access_token_expires_at.reset(); });
  RefreshSchedule schedule;
  EXPECT_EQ(run(refresh_loop_step(*cfg, schedule)), seconds(60));
  EXPECT_EQ(refresh_posts(), 0u);
}

TEST_F(AuthRefreshTest, CallersThatArriveTogetherCauseOneRequest) {
  // The token ran out 10 s ago, so each of the minimums below calls for a refresh.
  signed_in(now_unix_seconds() - 10);
  auto reply = FakeCloud::json(200, FakeCloud::token_answer("user-1", "e", now_unix_seconds() + 3600));
  // Holding the answer for 200 ms keeps the first exchange open while the other callers arrive.
  reply.delay = std::chrono::milliseconds(200);
  cloud.on("POST", "/auth/refresh", reply);
  std::vector<std::future<orvane::Result<void>>> callers;
  // The new token lasts 3600 s, more than the largest minimum of 1800 s, so one exchange satisfies
  // all three callers.
  for (std::int64_t min : {120, 300, 1800})
    callers.push_back(orvane::storage::testing::start_task(harness.runtime(),
                                                           refresh_auth_tokens_with_min_validity(*cfg, min)));
  // get() blocks until a caller has finished, so the request count is final when it is read below.
  for (auto& c : callers) EXPECT_TRUE(c.get().has_value());
  EXPECT_EQ(refresh_posts(), 1u);
}

TEST_F(AuthRefreshTest, TheMinimumValidityIsStrict) {
  answer_refresh(now_unix_seconds() + 3600);
  // 125 s exceeds the minimum of 120 s, and the spare 5 s absorb the time the test itself takes.
  signed_in(now_unix_seconds() + 125);
  ASSERT_TRUE(run(refresh_auth_tokens_with_min_validity(*cfg, 120)).has_value());
  EXPECT_EQ(refresh_posts(), 0u);
  // Validity equal to the minimum isn't enough: 120 is not greater than 120, so a request goes
  // out.
  signed_in(now_unix_seconds() + 120);
  ASSERT_TRUE(run(refresh_auth_tokens_with_min_validity(*cfg, 120)).has_value());
  EXPECT_EQ(refresh_posts(), 1u);
}

TEST_F(AuthRefreshTest, EachAnswerHasItsOutcome) {
  struct Case {
    const char* name;
    orvane::fakes::Reply reply;
    OrvaneError::Kind kind;
    std::string message;  // empty: not checked
  };
  // The body is parsed before the status is judged: a 401 or 403 with JSON ends the session, while
  // a 401 with HTML is only a cloud error. A 500 without a detail falls back to
  // auth_refresh_failed, and tokens for another user are refused although the status is 200.
  const Case cases[] = {
      {"401 with JSON", FakeCloud::json(401, {{"detail", "x"}}), OrvaneError::Kind::AuthSessionExpired, ""},
      {"403 with JSON", FakeCloud::json(403, json::object()), OrvaneError::Kind::AuthSessionExpired, ""},
      {"401 with HTML", FakeCloud::raw(401, "<html>"), OrvaneError::Kind::CloudApi, "refresh 响应解析失败: "},
      {"500 with detail", FakeCloud::json(500, {{"detail", "boom"}}), OrvaneError::Kind::CloudApi,
       "refresh /auth/refresh 失败(500 Internal Server Error): boom"},
      {"500 without detail", FakeCloud::json(500, json::object()), OrvaneError::Kind::CloudApi,
       "refresh /auth/refresh 失败(500 Internal Server Error): auth_refresh_failed"},
      {"another user", FakeCloud::json(200, FakeCloud::token_answer("intruder", "e", 4'000'000'000)),
       OrvaneError::Kind::CloudApi, "刷新后的用户 ID 与当前登录用户不一致"},
      // Last: the client retries a reused connection that died once, so the
      // drop must repeat.
      {"dropped", FakeCloud::dropped(), OrvaneError::Kind::CloudApi, "refresh /auth/refresh 请求失败: "},
  };
  // Replies of one route are served in order: case i gets the i-th.
  for (const auto& c : cases) cloud.on("POST", "/auth/refresh", c.reply);
  for (const auto& c : cases) {
    // Each case starts from a session that expires now, so the 1800 s minimum forces a request and
    // the case uses up its own reply.
    signed_in(now_unix_seconds());
    auto before = settings();
    auto result = run(refresh_auth_tokens_with_min_validity(*cfg, 1800));
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind(), c.kind) << c.name;
    // Every string starts with the empty string, so cases without a message pass here.
    EXPECT_TRUE(result.error().detail().starts_with(c.message)) << c.name << ": " << result.error().detail();
    EXPECT_EQ(settings(), before) << c.name;  // a refresh never clears nor half-stores
  }
}

TEST_F(AuthRefreshTest, AnAnswerThatIsNotJsonNamesWhatTheParserFound) {
  // The body breaks off after the colon, so the parser meets the end of the input where a value
  // should stand.
  cloud.on("POST", "/auth/refresh", FakeCloud::raw(200, "{\"tokens\": "));
  signed_in(now_unix_seconds());
  auto result = run(refresh_auth_tokens_with_min_validity(*cfg, 1800));
  ASSERT_FALSE(result.has_value());
  const std::string& text = result.error().detail();
  EXPECT_TRUE(text.starts_with("refresh 响应解析失败: ")) << text;
  EXPECT_NE(text.find("unexpected end of input"), std::string::npos) << text;
  // The parser's reason is kept, but the JSON library's own exception prefix must not reach the
  // message.
  EXPECT_EQ(text.find("[json.exception"), std::string::npos) << text;
}

TEST_F(AuthRefreshTest, MissingTokenOrAddressIsAConfigError) {
  signed_in(now_unix_seconds());
  // A token of blanks only counts as missing, just like an absent one.
  edit([](auto& s) { s.refresh_token = "   "; });
  auto result = run(refresh_auth_tokens_with_min_validity(*cfg, 1800));
  EXPECT_EQ(result.error().kind(), OrvaneError::Kind::Config);
  EXPECT_EQ(result.error().detail(), "缺少 refresh_token，无法刷新登录状态");
  // The token is made usable again, so the second error can only come from the blank address.
  edit([](auto& s) {
    s.refresh_token = "r";
    s.orvane_proxy_url = "  ";
  });
  result = run(refresh_auth_tokens_with_min_validity(*cfg, 1800));
  EXPECT_EQ(result.error().detail(), "缺少 Orvane 云端代理地址，无法刷新登录状态");
}

TEST_F(AuthRefreshTest, TheBaseLosesItsTrailingSlashesAndTheTokenItsBlanks) {
  answer_refresh(now_unix_seconds() + 3600);
  signed_in(now_unix_seconds());
  // The address ends in two slashes and a blank. The blank has to go first, or the slashes would
  // no longer be trailing and would end up in the request target.
  edit([&](auto& s) {
    s.orvane_proxy_url = cloud.base_url() + "// ";
    s.refresh_token = " refresh-0\t";
  });
  ASSERT_TRUE(run(refresh_auth_tokens_with_min_validity(*cfg, 1800)).has_value());
  ASSERT_EQ(refresh_posts(), 1u);
  EXPECT_EQ(cloud.requests("POST", "/auth/refresh")[0].target, "/auth/refresh");
  EXPECT_EQ(cloud.requests("POST", "/auth/refresh")[0].body, R"({"refresh_token":"refresh-0"})");
}

TEST_F(AuthRefreshTest, NewTokensSurviveASettingsSaveDuringTheExchange) {
  auto refreshing = refresh_in_exchange();
  // The refresh must put its tokens into the settings as they are when the answer arrives. Writing
  // back a copy read before the exchange would lose this locale.
  edit([](auto& s) { s.locale = "en-US"; });  // another writer, mid-exchange
  ASSERT_TRUE(refreshing.get().has_value());
  EXPECT_EQ(settings().refresh_token, "refresh-new");
  EXPECT_EQ(settings().locale, "en-US");
}

TEST_F(AuthRefreshTest, ASignOutDuringTheExchangeIsNotUndone) {
  auto refreshing = refresh_in_exchange();
  // The answer arrives after the session has been cleared. Storing it would sign the user in
  // again, so the refresh has to fail and leave the settings without tokens.
  edit([](auto& s) { clear_auth_settings(s); });
  EXPECT_FALSE(refreshing.get().has_value());
  EXPECT_FALSE(settings().refresh_token.has_value());
  EXPECT_FALSE(settings().device_token.has_value());
}

TEST(RefreshScheduleTest, BacksOffPausesAndRecovers) {
  using O = RefreshSchedule::Outcome;
  RefreshSchedule s;
  struct Step {
    O outcome;
    int wait;
  };
  // Failures double the wait from 60 s up to a cap of 600 s: 120, 240, 480, then 600 instead of
  // 960. A skipped check repeats the current wait, and a success resets it to 60. An expired
  // session waits 600 s without changing the back-off, so the last skip, after the reset, gives 60
  // again.
  const Step steps[] = {{O::Skipped, 60},  {O::Failed, 120}, {O::Failed, 240},         {O::Skipped, 240},
                        {O::Failed, 480},  {O::Failed, 600}, {O::Failed, 600},         {O::SessionExpired, 600},
                        {O::Skipped, 600}, {O::Refreshed, 60}, {O::SessionExpired, 600}, {O::Skipped, 60}};
  int i = 0;
  for (auto step : steps) EXPECT_EQ(s.next_wait(step.outcome), seconds(step.wait)) << "step " << i++;
}

}  // namespace

// The managed route end to end: the gateway against the fake proxy, call-log
// rows in the real database, the account token refresh against the fake
// cloud's refresh path.
#include <gtest/gtest.h>

#include "auth/session_state.hpp"
#include "fakes/fake_cloud.hpp"
#include "llm/client/managed_request.hpp"
#include "llm/llm_config.hpp"
#include "llm/llm_test_support.hpp"
#include "support/eventually.hpp"

namespace orvane::llm::testing {
namespace {

using fakes::FakeLlmProvider;
using fakes::Reply;

// Call-log rows arrive after the call has returned, so this count is read through wait_scalar.
constexpr const char* kRows = "SELECT COUNT(*) FROM api_call_log";

// The fixture allows two retries, so one call makes three requests. The waits of 1 s and 2 s are
// real, which makes this test take at least three seconds.
TEST_F(GatewayTest, ServerErrorsAreRetriedTwiceWithWaitsOfOneAndTwoSecondsAndEachAnswerIsLogged) {
  fake.on_chat(Reply{.status = 503, .body = "upstream down"});
  auto result = run(gateway->complete_raw(hello()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "LLM 网关错误: HTTP 503 服务端错误: upstream down");
  EXPECT_EQ(fake.requests().size(), 3u);
  EXPECT_EQ(logs->with_message("LLM 请求重试，等待 1s").size(), 1u);
  EXPECT_EQ(logs->with_message("LLM 请求重试，等待 2s").size(), 1u);
  // One row is logged per attempt, not per call. The DISTINCT below then folds the three rows into
  // one value, which shows that they share the same endpoint.
  EXPECT_EQ(wait_scalar(kRows, "3"), "3");
  EXPECT_EQ(f.scalar("SELECT DISTINCT endpoint FROM api_call_log"), fake.url("/v1/chat/completions"));
  // The breaker counts the call, not its attempts: three 503 answers add a single failure.
  EXPECT_EQ(gateway->shared().managed_breaker.consecutive_failures(), 1u);
}

TEST_F(GatewayTest, ClientErrorsAreNotRetriedAndOnlyThrottlingCountsOnTheBreaker) {
  struct Case {
    int status;
    std::string body;
    std::string text;
    std::uint32_t failures;
  };
  // Unlike the own-key route, the managed route quotes the whole body in its error, whether it is
  // JSON or HTML. The last number is the failure count expected on the breaker: 1 for the 429, 0
  // for the other two.
  const Case cases[] = {
      {429, R"({"error":{"message":"slow down"}})", R"(LLM 网关错误: HTTP 429 客户端错误: {"error":{"message":"slow down"}})", 1},
      {404, "<html>nope</html>", "LLM 网关错误: HTTP 404 客户端错误: <html>nope</html>", 0},
      {403, "{}", "LLM 网关错误: HTTP 403 客户端错误: {}", 0},
  };
  for (const auto& c : cases) {
    FakeLlmProvider proxy(rt.executor());
    proxy.on_chat(Reply{.status = c.status, .body = c.body});
    // The cases share the fixture's breaker, so it is cleared first; otherwise the 429's failure
    // would still be counted in the 404 case.
    gateway->shared().managed_breaker.reset();
    // Two retries are allowed here, so the single request seen by the proxy follows from the
    // status and not from a retry limit of zero. Passing the config directly also lets each case
    // use its own proxy.
    auto config = LlmConfig{.proxy_url = proxy.url(), .model = "m", .device_token = "t", .timeout_secs = 5, .max_retries = 2};
    auto& s = gateway->shared();
    auto result = run(client::send_request_internal(hello_body(), config, {*s.http, s.managed_breaker, s.storage, s.recovery}));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), c.text) << c.status;
    EXPECT_EQ(proxy.requests().size(), 1u) << c.status;
    EXPECT_EQ(s.managed_breaker.consecutive_failures(), c.failures) << c.status;
  }
}

TEST_F(GatewayTest, AnOkAnswerWithAnErrorMemberOrNoJsonIsAFailure) {
  // The presence of the error member decides, not its value: even null turns a 200 answer into a
  // failure, and the text then ends in the dumped null.
  fake.on_chat(FakeLlmProvider::json(200, {{"error", nullptr}}));
  auto result = run(gateway->complete_raw(hello()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "LLM 网关错误: DeepSeek API 错误: null");
  EXPECT_EQ(gateway->shared().managed_breaker.consecutive_failures(), 1u);

  FakeLlmProvider proxy(rt.executor());
  proxy.on_chat(Reply{.status = 200, .body = "<html>oops</html>"});
  auto& s = gateway->shared();
  auto config = LlmConfig{.proxy_url = proxy.url(), .model = "m", .device_token = "t", .timeout_secs = 5, .max_retries = 2};
  auto html = run(client::send_request_internal(hello_body(), config, {*s.http, s.managed_breaker, s.storage, s.recovery}));
  ASSERT_FALSE(html.has_value());
  // Only the start and the end of the text are compared, because the middle is the JSON parser's
  // own wording and position. The raw body follows it, so an HTML page can be recognised in the
  // error.
  EXPECT_TRUE(html.error().display().starts_with("LLM 网关错误: HTTP 200 响应解析失败: [json.exception.parse_error"));
  EXPECT_TRUE(html.error().display().ends_with("; 原始响应: <html>oops</html>"));
  // An unreadable 200 answer is not retried, although the config allows two retries.
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST_F(GatewayTest, ARefusedTokenIsRefreshedOnceAndTheRequestSentAgain) {
  fakes::FakeCloud cloud(rt.executor());
  auto now = orvane::auth::now_unix_seconds();
  auto record = f.config->get();
  record.orvane_proxy_url = cloud.base_url();
  record.device_token = "old";
  record.refresh_token = "refresh-0";
  record.access_token_expires_at = now + 10;  // inside the 120 s the gateway asks for
  ASSERT_TRUE(run(f.config->update(record)).has_value());
  cloud.on_json("POST", "/auth/refresh", 200, fakes::FakeCloud::token_answer("user-1", "u@example.test", now + 3600, "refresh-1"));
  // The two answers for this path are served in the order they are registered: the 401 to the
  // first request and the completion to the one sent after the refresh.
  cloud.on("POST", "/v1/chat/completions", fakes::FakeCloud::json(401, {{"detail", "expired"}}));
  cloud.on("POST", "/v1/chat/completions",
           fakes::FakeCloud::json(200, FakeLlmProvider::completion({{"role", "assistant"}, {"content", "hello"}})));

  auto result = run(gateway->complete_raw(hello()));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ((*result)["choices"][0]["message"]["content"], "hello");
  auto sent = cloud.requests("POST", "/v1/chat/completions");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Authorization").value_or(""), "Bearer old");
  // The new token is made up inside token_answer, so the test checks just that it differs from the
  // old one.
  EXPECT_NE(sent[1].header("Authorization").value_or(""), "Bearer old");
  EXPECT_EQ(cloud.requests("POST", "/auth/refresh").size(), 1u);
  // The 401 leaves no trace on the breaker once the second request has succeeded.
  EXPECT_EQ(gateway->shared().managed_breaker.consecutive_failures(), 0u);
}

TEST_F(GatewayTest, TheManagedBodyCarriesTheWidenedTemperatureTrimmedMetadataAndTheEffort) {
  fake.on_chat(FakeLlmProvider::json(200, FakeLlmProvider::completion({{"role", "assistant"}, {"content", "ok"}})));
  auto params = hello();
  params.temperature = 0.1f;
  // Blanks around a metadata value are trimmed. A value that is empty after trimming is left out,
  // and so is the key other, which the body does not carry.
  params.metadata = Metadata{{"session_id", "  s-1 "}, {"surface", "   "}, {"other", "x"}};
  params.model_settings = ChatModelSettings{.model = "x", .thinking_type = ThinkingType::Disabled, .reasoning_effort = ReasoningEffort::Low};
  params.strict_tools = true;
  ASSERT_TRUE(run(gateway->complete_raw(params)).has_value());
  auto body = Json::parse(fake.requests().at(0).body);
  // The model comes from the gateway's configuration; the x in the model settings does not replace
  // it.
  EXPECT_EQ(body["model"], "deepseek-v4-flash");
  // Widening 0.1f gives about 0.10000000149, which is not the double 0.1, so the expected value
  // has to be widened the same way.
  EXPECT_EQ(body["temperature"].get<double>(), static_cast<double>(0.1f));
  EXPECT_EQ(body["session_id"], "s-1");
  EXPECT_FALSE(body.contains("surface"));
  EXPECT_FALSE(body.contains("other"));
  EXPECT_EQ(body["thinking"], Json({{"type", "disabled"}}));
  // Low effort is sent as high, and it is sent even though thinking is disabled.
  EXPECT_EQ(body["reasoning_effort"], "high");
  EXPECT_EQ(body["orvane_deepseek_beta_strict_tools"], true);
  EXPECT_EQ(body["messages"][0], Json({{"role", "user"}, {"content", "hi"}}));
  EXPECT_EQ(fake.requests().at(0).header("Authorization").value_or(""), "Bearer token-1");
}

TEST_F(GatewayTest, ADownBreakerQueuesThenLetsOneProbeThroughAfterTheCoolDown) {
  fake.on_chat(FakeLlmProvider::json(200, FakeLlmProvider::completion({{"role", "assistant"}, {"content", "ok"}})));
  auto& breaker = gateway->shared().managed_breaker;
  // Six failures in a row are what it takes to reach Down; recording them by hand avoids the retry
  // waits.
  for (int i = 0; i < 6; ++i) breaker.record_failure();
  ASSERT_EQ(breaker.state(), health::HealthState::Down);

  auto refused = run(gateway->complete_raw(hello()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "LLM 网关错误: LLM 网关已熔断（Down），请求已入降级队列");
  // The refused call sends nothing; its request is held in the queue instead.
  EXPECT_EQ(fake.requests().size(), 0u);
  EXPECT_EQ(gateway->shared().queue.len(), 1u);

  // The fixture's cool-down is 200 ms, so after 250 ms the next call is let through as the probe.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  auto probe = run(gateway->complete_raw(hello()));
  ASSERT_TRUE(probe.has_value()) << probe.error().display();
  EXPECT_EQ(breaker.state(), health::HealthState::Degraded);
}

TEST_F(GatewayTest, RecoveryReplaysQueuedRequestsButDropsStaleOnes) {
  fake.on_chat(FakeLlmProvider::json(200, FakeLlmProvider::completion({{"role", "assistant"}, {"content", "ok"}})));
  auto& shared = gateway->shared();
  auto now = std::chrono::system_clock::now();
  // The stale entry is queued ahead of the fresh one. If it were replayed it would be the first
  // request, and the body check below would find n = 1.
  shared.queue.enqueue({"stale", Json{{"n", 1}}, now - std::chrono::minutes(5), 0});
  shared.queue.enqueue({"fresh", Json{{"n", 2}}, now, 0});
  shared.recovery.notify();
  // Notifying only wakes the replay, which runs in the background, so the test has to wait for its
  // request to arrive.
  ASSERT_TRUE(orvane::testing::eventually([&] { return !fake.requests().empty(); }));
  ASSERT_EQ(fake.requests().size(), 1u);
  // The queued body is sent exactly as it was stored, with no fields added.
  EXPECT_EQ(Json::parse(fake.requests()[0].body), Json({{"n", 2}}));
  EXPECT_EQ(shared.queue.len(), 0u);
}

TEST(LlmConfigTest, EnvironmentNumbersParseWholeDigitsWithOnePlusOrFallBack) {
  struct Case {
    std::string text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
  };
  // The long number is UINT64_MAX plus one and 4294967296 is UINT32_MAX plus one, so both are
  // refused as out of range and not wrapped or clamped. Zero is a valid value, distinct from a
  // refusal.
  const Case cases[] = {
      {"+30", UINT64_MAX, 30},         {" 30", UINT64_MAX, std::nullopt}, {"-5", UINT64_MAX, std::nullopt},
      {"", UINT64_MAX, std::nullopt},  {"30s", UINT64_MAX, std::nullopt}, {"+", UINT64_MAX, std::nullopt},
      {"18446744073709551616", UINT64_MAX, std::nullopt},                 {"0", UINT32_MAX, 0},
      {"4294967296", UINT32_MAX, std::nullopt},                           {"4294967295", UINT32_MAX, 4294967295u},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_env_unsigned(c.text, c.max), c.value) << "'" << c.text << "'";

  ::setenv("LLM_TIMEOUT_SECS", "+30", 1);
  ::setenv("LLM_MAX_RETRIES", "4294967296", 1);
  // The timeout text +30 is read as 30. The retry text is one past the 32-bit range, so the
  // default of 2 is used.
  auto config = LlmConfig::resolve(config::settings::AppSettings::defaults());
  EXPECT_EQ(config.timeout_secs, 30u);
  EXPECT_EQ(config.max_retries, 2u);
  ::setenv("LLM_TIMEOUT_SECS", "30s", 1);
  // Trailing letters spoil the whole number: 30s falls back to the default of 180 and is not read
  // as 30.
  EXPECT_EQ(LlmConfig::resolve(config::settings::AppSettings::defaults()).timeout_secs, 180u);
  ::unsetenv("LLM_TIMEOUT_SECS");
  ::unsetenv("LLM_MAX_RETRIES");
}

TEST(ManagedRequestTest, TheCallLogEndpointDropsUserInfoAndQuery) {
  // User info, query and fragment are all removed, so neither pw nor the key value reaches the log
  // table. The second address shows that a port is kept.
  EXPECT_EQ(client::endpoint_for_log("https://user:pw@proxy.example/v1/chat/completions?key=s#f"),
            "https://proxy.example/v1/chat/completions");
  EXPECT_EQ(client::endpoint_for_log("http://127.0.0.1:9/v1/chat/completions"), "http://127.0.0.1:9/v1/chat/completions");
}

}  // namespace
}  // namespace orvane::llm::testing

// Own-key completions through the gateway against the fake provider: the
// answer rebuilt in chat-completions form, usage, classified failures with
// their audit rows, the per-target breaker and its probe; and the record
// conversions on their own.
#include <gtest/gtest.h>

#include "llm/client/byok_request.hpp"
#include "llm/llm_test_support.hpp"

namespace orvane::llm::testing {
namespace {

using fakes::FakeLlmProvider;
using fakes::Reply;
namespace cc = chat_client;

// The fake's two tool calls carry no index; the gateway numbers them 0 and 1 by position when it
// rebuilds the answer. A null content stays null, and the arguments come back as JSON text, not as
// a parsed object.
TEST_F(GatewayTest, AnOwnKeyAnswerWithTwoToolCallsIsNumberedAndCarriesJsonArguments) {
  byok_default_route();
  Json message{{"role", "assistant"},
               {"content", nullptr},
               {"tool_calls", Json::array({{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "a"}, {"arguments", R"({"x":1})"}}}},
                                           {{"id", "c2"}, {"type", "function"}, {"function", {{"name", "b"}, {"arguments", "{}"}}}}})}};
  fake.on("POST", "/v1/chat/completions",
          FakeLlmProvider::json(200, FakeLlmProvider::completion(message, {{"prompt_tokens", 10}, {"completion_tokens", 5}}, "tool_calls")));
  auto result = run(gateway->complete_raw(hello()));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  const auto& calls = (*result)["choices"][0]["message"]["tool_calls"];
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["index"], 0);
  EXPECT_EQ(calls[1]["index"], 1);
  EXPECT_EQ(calls[0]["function"]["arguments"], R"({"x":1})");
  EXPECT_EQ((*result)["choices"][0]["message"]["content"], nullptr);
  // The provider sends no total, so 15 is the sum of 10 prompt and 5 completion tokens. The audit
  // row below stores the usage without that sum.
  EXPECT_EQ((*result)["usage"]["total_tokens"], 15);
  EXPECT_EQ((*result)["model"], "fake-model");
  EXPECT_EQ(fake.requests().at(0).header("Authorization").value_or(""), "Bearer sk-fake");
  // The audit row is written without the call waiting for it, so the status is polled first. Once
  // it reads succeeded, the usage column can be read directly, as text with its keys in
  // alphabetical order.
  EXPECT_EQ(wait_scalar("SELECT status FROM llm_request_audit", "succeeded"), "succeeded");
  EXPECT_EQ(f.scalar("SELECT usage_json FROM llm_request_audit"), R"({"completion_tokens":5,"prompt_tokens":10})");
}

// Status 429 becomes the category rate_limited, which shows up both in brackets in the error text
// and in the audit column. The tail of the text is lifted out of the provider's error.message; the
// body is not quoted whole.
TEST_F(GatewayTest, AThrottledOwnKeyCallIsClassifiedInTheErrorAndTheAuditRow) {
  byok_default_route();
  fake.on("POST", "/v1/chat/completions", Reply{.status = 429, .body = R"({"error":{"message":"Too many"}})"});
  auto result = run(gateway->complete_raw(hello()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "LLM 网关错误: BYOK openai_compatible 调用失败 [rate_limited]: HTTP 429: Too many");
  EXPECT_EQ(wait_scalar("SELECT status || '/' || error_category FROM llm_request_audit", "failed/rate_limited"),
            "failed/rate_limited");
  // SQLite answers IS NULL with 1, so this checks that a failed call leaves the usage column null.
  EXPECT_EQ(f.scalar("SELECT usage_json IS NULL FROM llm_request_audit"), "1");
}

TEST_F(GatewayTest, ADownOwnKeyTargetIsRefusedUntilItsProbeAndAKeyRefusalDoesNotTripIt) {
  byok_default_route();
  fake.on("POST", "/v1/chat/completions", Reply{.status = 401, .body = R"({"error":{"message":"bad key"}})"});
  // Seven refusals are one more than the six failures that bring a breaker Down, so if a 401
  // counted, the state checked below could not be Ok.
  for (int i = 0; i < 7; ++i) (void)run(gateway->complete_raw(hello()));
  auto service = f.service;
  // Breakers are kept per target, so this route repeats the values byok_default_route saved; the
  // two have to stay in step.
  provider::ModelRoute route{provider::LlmAccessMode::Byok, "openai_compatible", "acc-1", "fake-model"};
  auto breaker = run(gateway->byok_circuit_breaker(*service, route));
  ASSERT_TRUE(breaker.has_value());
  EXPECT_EQ(breaker->state(), health::HealthState::Ok);

  // Copies of a breaker share their counters, so failures recorded on this handle reach the one
  // the gateway consults.
  for (int i = 0; i < 6; ++i) breaker->record_failure();
  // The count is taken after the breaker is Down; finding it unchanged after the refusal shows
  // that nothing was sent.
  auto before = fake.requests().size();
  auto refused = run(gateway->complete_raw(hello()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "LLM 网关错误: 当前 BYOK Provider 账号已熔断，请测试连接后重试");
  EXPECT_EQ(fake.requests().size(), before);

  fake.on("POST", "/v1/chat/completions", FakeLlmProvider::json(200, FakeLlmProvider::completion({{"role", "assistant"}, {"content", "ok"}})));
  // 250 ms is just past the 200 ms probe cool-down set by the fixture, so the next call goes out
  // as the probe. One success lifts the breaker from Down to Degraded; Ok takes three in a row.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  ASSERT_TRUE(run(gateway->complete_raw(hello())).has_value());
  EXPECT_EQ(breaker->state(), health::HealthState::Degraded);
}

TEST_F(GatewayTest, HealthFollowsTheDefaultRoute) {
  EXPECT_EQ(run(gateway->health()).state, health::HealthState::Ok);  // no provider service: the managed breaker
  byok_default_route();
  EXPECT_EQ(run(gateway->health()).state, health::HealthState::Ok);
  ASSERT_TRUE(run(f.service->set_default_route(provider::ModelRoute::managed("deepseek-v4-flash"))).has_value());
  auto record = f.config->get();
  // No failure has been recorded on the managed breaker, so the Down below comes from the token:
  // one made of blanks counts as missing.
  record.device_token = "  ";
  ASSERT_TRUE(run(f.config->update(record)).has_value());
  EXPECT_EQ(run(gateway->health()).state, health::HealthState::Down);
}

TEST(ByokConversionTest, MessagesToolsAndOptionsConvertAsTheClientExpects) {
  // The three calls cover arguments that parse, arguments that do not, and none at all: they
  // become an object, the raw text as a JSON string, and an empty object. The empty content adds
  // no part, hence three parts and not four.
  std::vector<LlmMessage> messages{
      {.role = "assistant", .content = "", .tool_calls = std::vector<Json>{{{"id", "1"}, {"function", {{"name", "f"}, {"arguments", R"({"a":1})"}}}},
                                                                        {{"function", {{"name", "g"}, {"arguments", "not json"}}}},
                                                                        {{"function", {{"name", "h"}}}}}},
      {.role = "assistant", .content = "t", .reasoning_content = ""},
      {.role = "tool", .content = "r", .tool_call_id = "1"}};
  auto converted = client::to_provider_client_messages(messages);
  ASSERT_TRUE(converted.has_value());
  ASSERT_EQ((*converted)[0].parts.size(), 3u);
  EXPECT_EQ(std::get<cc::ToolCall>((*converted)[0].parts[0]).fn_arguments, Json({{"a", 1}}));
  EXPECT_EQ(std::get<cc::ToolCall>((*converted)[0].parts[1]).fn_arguments, Json("not json"));
  EXPECT_EQ(std::get<cc::ToolCall>((*converted)[0].parts[2]).fn_arguments, Json::object());
  // Reasoning that is present but empty still yields a part, placed ahead of the text part.
  ASSERT_EQ((*converted)[1].parts.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<cc::ReasoningPart>((*converted)[1].parts[0]));

  struct Bad {
    LlmMessage message;
    std::string text;
  };
  // A name that is not a string, such as the number 1 in the last row, is reported just like a
  // missing name.
  const Bad bad[] = {{{.role = "tool", .content = "x"}, "非法输入: 工具响应缺少 tool_call_id"},
                     {{.role = "bot"}, "非法输入: 不支持的 LLM message role：bot"},
                     {{.role = "assistant", .tool_calls = std::vector<Json>{Json::object()}}, "非法输入: 工具调用缺少 function"},
                     {{.role = "assistant", .tool_calls = std::vector<Json>{{{"function", {{"name", 1}}}}}}, "非法输入: 工具调用缺少名称"}};
  for (const auto& b : bad) {
    auto r = client::to_provider_client_messages({b.message});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), b.text);
  }

  // Tools are accepted bare or wrapped in a function member. The second argument is the strictness
  // for tools that do not state their own, so the first becomes strict while the second keeps its
  // explicit false.
  auto tools = client::to_provider_client_tools(
      std::vector<Json>{{{"name", "bare"}, {"parameters", {{"type", "object"}}}}, {{"type", "function"}, {"function", {{"name", "w"}, {"strict", false}}}}},
      true);
  ASSERT_TRUE(tools.has_value());
  EXPECT_TRUE((*tools)[0].strict);
  EXPECT_FALSE((*tools)[1].strict);
  EXPECT_EQ(client::to_provider_client_tools(std::vector<Json>{Json::object()}, false).error().display(), "非法输入: 工具定义缺少名称");

  auto options = client::to_provider_client_options(8, Json{{"type", "json_object"}}, Json{{"function", {{"name", "w"}}}},
                                                    ReasoningEffort::Max, 0.5f);
  EXPECT_TRUE(options.json_mode);
  EXPECT_TRUE(options.capture_usage);
  EXPECT_EQ(options.tool_choice->mode, cc::ToolChoice::Mode::Named);
  EXPECT_EQ(options.reasoning_effort, cc::Effort::Max);
  // A named choice without a name is dropped, leaving no tool choice at all, and raises no error.
  EXPECT_FALSE(client::to_provider_client_options(8, Json{{"type", "text"}}, Json{{"function", Json::object()}}, std::nullopt, 0).tool_choice);
  EXPECT_EQ(client::to_provider_client_options(8, std::nullopt, Json("required"), std::nullopt, 0).tool_choice->mode,
            cc::ToolChoice::Mode::Required);

  // Usage needs both counts: 10 prompt tokens alone give nothing, while 10 and 5 give a derived
  // total of 15.
  EXPECT_FALSE(client::usage_from_client(cc::ClientUsage{.prompt_tokens = 10}).has_value());
  EXPECT_EQ(client::usage_from_client(cc::ClientUsage{.prompt_tokens = 10, .completion_tokens = 5})->total_tokens, 15u);
}

}  // namespace
}  // namespace orvane::llm::testing

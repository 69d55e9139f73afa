// assistant_fallback_process and get_llm_health through the real dispatcher,
// over a scripted gateway that records what the model was asked.
#include <gtest/gtest.h>

#include "ai_assistant/fallback.hpp"
#include "io/redaction.hpp"
#include "ipc/dispatch_harness.hpp"
#include "llm/llm_gateway.hpp"

namespace orvane::testing {
namespace {

using nlohmann::json;

class ScriptedGateway final : public llm::LlmGateway {
 public:
  runtime::Task<Result<json>> complete_raw(llm::CompletionParams params) override {
    asked.push_back(std::move(params));
    // The reply is copied out of the member, so it stays in force for later calls until a test
    // assigns another one.
    co_return answer;
  }
  runtime::Task<Result<llm::StreamReceiver>> stream(llm::StreamParams) override {
    co_return fail(OrvaneError::llm_gateway("no streams here"));
  }
  runtime::Task<llm::HealthReport> health() override { co_return report; }

  Result<json> answer = json::object();
  llm::HealthReport report;
  std::vector<llm::CompletionParams> asked;
};

// Builds the smallest completion the assistant can read, with the text at
// `choices[0].message.content`.
json content(std::string text) { return json{{"choices", json::array({{{"message", {{"content", std::move(text)}}}}})}}; }

// Shares one scripted gateway between the managed state and the assistant, so a reply set through
// the fixture's pointer is the one the command sees, and the recorded calls can be read back from
// the same object.
class AssistantCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness.state.manage<llm::LlmGateway>(gateway);
    harness.state.manage<ai_assistant::AiNodeAssistant>(
        std::make_shared<ai_assistant::DefaultAiAssistant>(gateway, std::make_shared<io::redaction::DefaultRedactor>()));
  }
  // `value()` throws when the dispatcher does not know the command, so a misspelled name fails the
  // test instead of looking like a refusal.
  ipc::Answer call(const std::string& command, json args = json::object()) { return harness.call(command, std::move(args)).value(); }

  // Leaves out `context` on purpose: the template names it, which lets a test see what happens to
  // a placeholder that has no value.
  static json request(json input, json schema) {
    return {{"request", {{"node_id", "selection-explain"}, {"input", std::move(input)}, {"prompt_template", "in: {{input}} ctx: {{context}}"},
                         {"output_schema", std::move(schema)}}}};
  }

  DispatchHarness harness;
  std::shared_ptr<ScriptedGateway> gateway = std::make_shared<ScriptedGateway>();
};

TEST_F(AssistantCommandTest, SensitiveFieldsNeverReachTheModelAndComeBackInThePayload) {
  // The model's reply carries the placeholder under `token`, while the secret was sent in under
  // `access_token`. The payload must still show `sk-secret-1`, so restoring works from the
  // placeholder text and not from the field name.
  gateway->answer = content(R"({"summary":"ok","token":"__OVXT_SENSITIVE_001__"})");
  auto answer = call("assistant_fallback_process",
                     request({{"term", "熵"}, {"access_token", "sk-secret-1"}}, {{"type", "object"}, {"required", {"summary"}}}));
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  ASSERT_EQ(gateway->asked.size(), 1u);
  const auto& user = *gateway->asked[0].messages[1].content;
  EXPECT_EQ(user.find("sk-secret-1"), std::string::npos) << user;
  EXPECT_NE(user.find("熵"), std::string::npos);
  EXPECT_NE(user.find("{{context}}"), std::string::npos) << "no context leaves the placeholder";
  EXPECT_EQ(gateway->asked[0].response_format, json({{"type", "json_object"}}));
  EXPECT_FLOAT_EQ(gateway->asked[0].temperature, 0.1f);
  EXPECT_EQ(answer.value["payload"]["token"], "sk-secret-1");
  EXPECT_EQ(answer.value["schema_id"], "selection-explain.fallback");
  // The reply satisfies the schema, yet a fallback result is still marked Partial and carries one
  // Warning for review.
  EXPECT_EQ(answer.value["metadata"]["status"], "Partial");
  ASSERT_EQ(answer.value["review_items"].size(), 1u);
  EXPECT_EQ(answer.value["review_items"][0]["severity"], "Warning");
}

TEST_F(AssistantCommandTest, AnswersThatAreNotJsonOrBreakTheSchemaAreRefused) {
  struct Case {
    json completion;
    std::string start;
  };
  // Only the start of each error is compared, since the parser or validator may add its own
  // wording after it. The path in the message locates the fault: a missing `summary` is reported
  // at `$`, and a `summary` of 3 at `$/summary` because the schema wants a string.
  const Case cases[] = {{content("not json"), "LLM 网关错误: 兜底处理：LLM 输出 JSON 解析失败: "},
                        {content(R"({"other":1})"), "LLM 网关错误: 兜底处理：LLM 输出不符合 output_schema: $: 缺少必填字段 summary"},
                        {content(R"({"summary":3})"), "LLM 网关错误: 兜底处理：LLM 输出不符合 output_schema: $/summary"},
                        {json{{"choices", json::array({{{"message", {{"content", nullptr}}}}})}}, "LLM 网关错误: 兜底处理：LLM 响应缺少 content"}};
  json schema{{"type", "object"}, {"required", {"summary"}}, {"properties", {{"summary", {{"type", "string"}}}}}};
  for (const auto& c : cases) {
    gateway->answer = c.completion;
    auto answer = call("assistant_fallback_process", request(json::object(), schema));
    ASSERT_FALSE(answer.ok);
    EXPECT_TRUE(answer.value.get<std::string>().starts_with(c.start)) << answer.value;
  }
  // A numeric `node_id` fails while the request is being read. The four table rows made one model
  // call each, so a count still at 4 shows that this fifth command made none.
  auto unreadable = call("assistant_fallback_process", {{"request", {{"node_id", 1}}}});
  EXPECT_FALSE(unreadable.ok);
  EXPECT_TRUE(gateway->asked.size() == 4u) << "an unreadable request never reaches the model";
}

TEST_F(AssistantCommandTest, HealthLevelsBecomeStatusAndLatency) {
  struct Case {
    llm::health::HealthState state;
    ipc::AnswerJson expected;
  };
  const Case cases[] = {{llm::health::HealthState::Ok, {{"status", "ok"}, {"latency_ms", 0}}},
                        {llm::health::HealthState::Degraded, {{"status", "warn"}, {"latency_ms", nullptr}}},
                        {llm::health::HealthState::Down, {{"status", "err"}, {"latency_ms", nullptr}}}};
  for (const auto& c : cases) {
    // The reported latency is 0 in every row, but only the Ok row answers with 0. The other two
    // must answer null, so a latency is not passed on for a degraded or failed model.
    gateway->report = {c.state, 0};
    auto answer = call("get_llm_health");
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.value.dump(), c.expected.dump());
  }
}

}  // namespace
}  // namespace orvane::testing

namespace orvane::testing {
namespace {

TEST(FallbackRequestReaderTest, ReadErrorsAreExact) {
  struct Case {
    std::string_view request;
    std::string_view error;
  };
  // The two forms differ in strictness. An object may leave out `context` and may carry unknown
  // keys, while an array must have exactly five elements, with null standing in for an absent
  // context: four or six are refused by length.
  const Case cases[] = {
      {R"({"node_id":"n","input":null,"prompt_template":"p","output_schema":{},"extra":1})", "ok"},
      {R"(["n",{},"p",{},null])", "ok"},
      {R"(["n",{},"p",{}])", "invalid length 4, expected struct FallbackRequest with 5 elements"},
      {R"(["n",{},"p",{},null,1])", "invalid length 6, expected struct FallbackRequest with 5 elements"},
      {R"({"input":{},"prompt_template":"p","output_schema":{}})", "missing field `node_id`"},
      {R"({"node_id":"n","prompt_template":"p","output_schema":{}})", "missing field `input`"},
      {R"({"node_id":"n","input":1,"prompt_template":2,"output_schema":{}})", "invalid type: integer `2`, expected a string"},
      {R"({"node_id":"n","input":1,"prompt_template":"p"})", "missing field `output_schema`"},
      {R"("n")", "invalid type: string \"n\", expected struct FallbackRequest"},
  };
  for (const auto& c : cases) {
    auto read = ai_assistant::read_fallback_request(json::parse(c.request));
    EXPECT_EQ(read ? "ok" : read.error().detail(), c.error) << c.request;
  }
  // Distinct values in each position show that the array is read as node id, input, template,
  // schema, context, with no two swapped.
  auto read = ai_assistant::read_fallback_request(json::parse(R"(["n",{"a":1},"p",{"type":"object"},{"c":2}])"));
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->input, json({{"a", 1}}));
  EXPECT_EQ(read->output_schema, json({{"type", "object"}}));
  EXPECT_EQ(read->context, json({{"c", 2}}));
}

}  // namespace
}  // namespace orvane::testing

// The gateway's records as JSON, the byte line splitter, and JSON-object
// answers.
#include <gtest/gtest.h>

#include "llm/json_output.hpp"
#include "llm/records.hpp"
#include "llm/sse_line_buffer.hpp"
#include "util/json_reader.hpp"

namespace orvane::llm {
namespace {

// Checks three steps between a model's answer and the program: records turned into JSON, a byte
// stream cut into lines, and a completion's content read as a typed object. For messages, an unset
// content is written as null while other unset fields are left out, and an empty tool_calls list
// still counts as set. The stream and answer tests use exact text, because other code depends on
// where a line ends and which error is given.
TEST(LlmRecordsTest, MessagesAndUsageHaveTheirKeys) {
  EXPECT_EQ(to_json(LlmMessage{.role = "user", .content = "x"}), Json({{"role", "user"}, {"content", "x"}}));
  EXPECT_EQ(to_json(LlmMessage{.role = "user"}), Json({{"role", "user"}, {"content", nullptr}}));
  LlmMessage call{.role = "assistant", .content = std::nullopt, .tool_calls = std::vector<Json>{Json{{"id", "c"}}},
                  .tool_call_id = std::nullopt, .reasoning_content = "r"};
  EXPECT_EQ(to_json(call).dump(), R"({"content":null,"reasoning_content":"r","role":"assistant","tool_calls":[{"id":"c"}]})");
  LlmMessage answer{.role = "tool", .content = "ok", .tool_calls = std::vector<Json>{}, .tool_call_id = "c",
                    .reasoning_content = std::nullopt};
  EXPECT_EQ(to_json(answer).dump(), R"({"content":"ok","role":"tool","tool_call_id":"c","tool_calls":[]})");
  // Unknown keys are ignored. The two cache counts may be missing and are then written as null,
  // but each of the three main counts is required.
  auto usage = read_usage({{"prompt_tokens", 1}, {"completion_tokens", 2}, {"total_tokens", 3}, {"other", 9}});
  ASSERT_TRUE(usage.has_value());
  EXPECT_FALSE(usage->prompt_cache_hit_tokens.has_value());
  EXPECT_EQ(to_json(*usage)["prompt_cache_miss_tokens"], nullptr);
  EXPECT_EQ(read_usage({{"prompt_tokens", 1}, {"completion_tokens", 2}}).error().detail(), "missing field `total_tokens`");
}

TEST(SseLineBufferTest, LinesSplitOnBytesKeepCharactersWhole) {
  SseLineBuffer lines;
  std::string text = "data: 你好\r\nnext";
  // Pushing single bytes splits each Chinese character over three calls, as UTF-8 uses three bytes
  // for it. The buffer must join bytes and may not decode them one push at a time.
  for (char c : text) lines.push(std::string_view(&c, 1));
  EXPECT_EQ(lines.next_line(), "data: 你好");
  // "next" has no line end yet, so it is held back until the newline arrives. The carriage return
  // before the first newline is dropped.
  EXPECT_EQ(lines.next_line(), std::nullopt);
  EXPECT_TRUE(lines.has_partial());
  lines.push("\n");
  EXPECT_EQ(lines.next_line(), "next");
}

TEST(JsonOutputTest, AnswersAreCheckedBeforeTheyAreRead) {
  // Wraps a value as choices[0].message.content, the one place the parser reads.
  auto completion = [](Json content) { return Json{{"choices", Json::array({{{"message", {{"content", content}}}}})}}; };
  // Stands for the caller's reader. Its own error is appended to the parser's message, as the last
  // check shows.
  auto read = [](const Json& v) -> Result<std::string> {
    auto r = util::FieldReader::of(v, "struct R");
    if (!r) return fail(r.error());
    return r->required<std::string>("a");
  };
  EXPECT_EQ(json_output::json_object_response_format(), Json({{"type", "json_object"}}));
  EXPECT_EQ((json_output::parse_json_object_response<std::string>(completion(R"({"a":"x"})"), read)).value(), "x");
  EXPECT_EQ(json_output::parse_json_object_response<std::string>(completion("  "), read).error().display(), "LLM 网关错误: JSON Output 响应为空");
  // Null content counts as missing, while blank text counts as an empty answer, and each has its
  // own error.
  EXPECT_EQ(json_output::parse_json_object_response<std::string>(completion(nullptr), read).error().display(),
            "LLM 网关错误: JSON Output 响应缺少 choices[0].message.content");
  EXPECT_EQ(json_output::parse_json_object_response<std::string>(completion("{}"), read).error().display(),
            "LLM 网关错误: JSON Output 响应不是合法 JSON: missing field `a`");
}

}  // namespace
}  // namespace orvane::llm

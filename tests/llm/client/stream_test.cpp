// Streamed completions through the gateway: the managed proxy's SSE lines
// read on bytes, and own-key streams through the chat client, against the
// fake provider with chosen pauses and cuts.
#include <gtest/gtest.h>

#include "llm/llm_test_support.hpp"

namespace orvane::llm::testing {
namespace {

using fakes::Chunk;
using fakes::FakeLlmProvider;
using fakes::Reply;
using namespace std::chrono_literals;

// The streaming counterpart of the fixture's hello(): one user message and otherwise default
// parameters.
StreamParams stream_hello() {
  StreamParams p;
  p.messages = {LlmMessage{.role = "user", .content = "hi"}};
  return p;
}

TEST_F(GatewayTest, ManagedLinesYieldOneChunkPerDataLineAndEndAtDone) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> contents;
    std::string error;  // empty: ends with a done chunk
  };
  const std::string hello = FakeLlmProvider::delta_line({{"content", "Hel"}});
  // Comment and blank lines yield nothing, and the late line after DONE is not read. A line needs
  // the blank after its data colon, so the x chunk is skipped. A last line cut off before its
  // newline yields no chunk, and the stream then ends in an error.
  const Case cases[] = {
      {"comment and blank lines", hello + ": keep-alive\n\n\ndata: [DONE]\n\n" + FakeLlmProvider::delta_line({{"content", "late"}}), {"Hel"}, ""},
      {"carriage return after DONE", hello + "data: [DONE]\r\n", {"Hel"}, ""},
      {"no blank after data colon", "data:{\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n" + hello + "data: [DONE]\n", {"Hel"}, ""},
      {"body ends without DONE", hello + "data: {\"choices\":[{\"delta\":{\"content\":\"tail", {"Hel"},
       "LLM 网关错误: 流式响应提前结束，未收到完成标记"},
  };
  for (const auto& c : cases) {
    FakeLlmProvider proxy(rt.executor());
    proxy.on_chat(Reply::sse({Chunk{c.body}}));
    auto record = f.config->get();
    // The gateway picks the proxy address up from the settings on each call, so one gateway can
    // serve all the cases.
    record.orvane_proxy_url = proxy.url();
    ASSERT_TRUE(run(f.config->update(record)).has_value());
    auto receiver = run(gateway->stream(stream_hello()));
    ASSERT_TRUE(receiver.has_value());
    auto items = drain(std::move(*receiver));
    // The extra item is the end of the stream, either a done chunk or an error.
    ASSERT_EQ(items.size(), c.contents.size() + 1) << c.name;
    for (std::size_t i = 0; i < c.contents.size(); ++i) EXPECT_EQ(chunk_of(items[i]).content, c.contents[i]) << c.name;
    if (c.error.empty()) EXPECT_TRUE(chunk_of(items.back()).done) << c.name;
    else EXPECT_EQ(error_of(items.back()), c.error) << c.name;
    EXPECT_TRUE(Json::parse(proxy.requests().at(0).body)["stream"].get<bool>());
  }
}

TEST_F(GatewayTest, ManagedChunksArriveAsTheyComeAndCharactersCutAcrossReadsStayWhole) {
  std::string body = FakeLlmProvider::delta_line({{"content", "你好"}}) + FakeLlmProvider::delta_line({{"content", "!"}}) + "data: [DONE]\n\n";
  auto cut = body.find("你") + 1;  // inside the first character's three bytes
  // The search starts past the first line's own prefix, so it finds the start of the second data
  // line. The body thus falls into three pieces: up to the split character, the rest of the first
  // line, and everything after it.
  auto second = body.find("data:", cut);
  auto chunks = FakeLlmProvider::cut(body, {cut, second}, 0ms);
  // Only the last piece is held back. The first line is complete long before that, so its chunk
  // has to be delivered during the pause.
  chunks.back().pause_before = 1500ms;
  fake.on_chat(Reply::sse(chunks));
  auto receiver = run(gateway->stream(stream_hello()));
  ASSERT_TRUE(receiver.has_value());
  auto first = run(receiver->receive());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(chunk_of(*first).content, "你好");
  // No finished stream at this point proves that the chunk was passed on while the provider was
  // still sending.
  EXPECT_EQ(fake.finished_streams(), 0u) << "the first chunk waited for the whole body";
  auto rest = drain(std::move(*receiver));
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(chunk_of(rest[0]).content, "!");
  EXPECT_TRUE(chunk_of(rest[1]).done);
}

TEST_F(GatewayTest, ASlowReaderDoesNotRunOutTheIdleClock) {
  // The reader below sleeps for 600 ms, twice this limit. The idle clock must therefore count the
  // time spent waiting for the provider and not the time spent waiting for room in the channel.
  gateway->shared().stream_idle_limit = 300ms;
  std::string body;
  for (int i = 0; i < 80; ++i) body += FakeLlmProvider::delta_line({{"content", std::to_string(i)}});
  body += "data: [DONE]\n\n";
  fake.on_chat(Reply::sse({Chunk{body}}));
  auto receiver = run(gateway->stream(stream_hello()));
  ASSERT_TRUE(receiver.has_value());
  std::this_thread::sleep_for(600ms);  // the channel is full meanwhile
  auto items = drain(std::move(*receiver));
  // 80 content chunks and the done chunk: nothing is lost while the reader is away.
  ASSERT_EQ(items.size(), 81u);
  EXPECT_TRUE(chunk_of(items.back()).done);
}

TEST_F(GatewayTest, ManagedRefusalsEndTheStreamWithTheStatusAndOnlyServerErrorsCount) {
  struct Case {
    int status;
    std::string text;
    std::uint32_t failures;
  };
  const Case cases[] = {{404, "LLM 网关错误: 流式请求返回 HTTP 404 Not Found: gone", 0},
                        {502, "LLM 网关错误: 流式请求返回 HTTP 502 Bad Gateway: gone", 1}};
  for (const auto& c : cases) {
    FakeLlmProvider proxy(rt.executor());
    proxy.on_chat(Reply{.status = c.status, .body = "gone"});
    auto record = f.config->get();
    record.orvane_proxy_url = proxy.url();
    ASSERT_TRUE(run(f.config->update(record)).has_value());
    // Both cases use the same breaker, so it is cleared to make each failure count stand alone.
    gateway->shared().managed_breaker.reset();
    auto receiver = run(gateway->stream(stream_hello()));
    // A refusal by the proxy does not make stream() itself fail; the error arrives as the single
    // item of the stream.
    ASSERT_TRUE(receiver.has_value());
    auto items = drain(std::move(*receiver));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(error_of(items[0]), c.text);
    // The count is read without polling, so the failure has to be recorded before the stream ends.
    EXPECT_EQ(gateway->shared().managed_breaker.consecutive_failures(), c.failures);
  }
  // Refused streams are logged too, one row for each of the two cases.
  EXPECT_EQ(wait_scalar("SELECT COUNT(*) FROM api_call_log", "2"), "2");
}

TEST_F(GatewayTest, OwnKeyStreamsForwardEachPieceWithIndexZeroAndAuditTheEnd) {
  byok_default_route();
  std::string body = FakeLlmProvider::delta_line({{"content", "a"}});
  // The provider numbers the calls 0, 1 and 2, but each is forwarded in a chunk of its own with
  // index 0. A consumer has to tell them apart by id, call_0 to call_2.
  for (int i = 0; i < 3; ++i)
    body += FakeLlmProvider::delta_line(
        {{"tool_calls", Json::array({{{"index", i}, {"id", "call_" + std::to_string(i)}, {"function", {{"name", "f"}, {"arguments", "{}"}}}}})}});
  body += FakeLlmProvider::sse_data({{"choices", Json::array({{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "tool_calls"}}})},
                                     {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 2}, {"total_tokens", 5}}}});
  body += "data: [DONE]\n\n";
  fake.on("POST", "/v1/chat/completions", Reply::sse({Chunk{body}}));
  auto receiver = run(gateway->stream(stream_hello()));
  ASSERT_TRUE(receiver.has_value()) << receiver.error().display();
  auto items = drain(std::move(*receiver));
  // One content chunk, three tool call chunks and the done chunk. The event with the finish reason
  // gives no item of its own; its usage travels on the done chunk.
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(chunk_of(items[0]).content, "a");
  for (int i = 1; i <= 3; ++i) {
    const auto& calls = chunk_of(items[i]).tool_calls;
    ASSERT_TRUE(calls.has_value());
    ASSERT_EQ(calls->size(), 1u);
    EXPECT_EQ((*calls)[0]["index"], 0);
    EXPECT_EQ((*calls)[0]["id"], "call_" + std::to_string(i - 1));
  }
  EXPECT_TRUE(chunk_of(items[4]).done);
  EXPECT_EQ(chunk_of(items[4]).usage->total_tokens, 5u);
  EXPECT_EQ(wait_scalar("SELECT status FROM llm_request_audit", "succeeded"), "succeeded");
  // The total appears in this row because the provider sent one.
  EXPECT_EQ(f.scalar("SELECT usage_json FROM llm_request_audit"), R"({"completion_tokens":2,"prompt_tokens":3,"total_tokens":5})");
}

TEST_F(GatewayTest, OwnKeyStreamFailuresEndWithOneErrorItemAndAnAuditRow) {
  struct Case {
    std::string name;
    Reply reply;
    std::string text;
    std::string category;
  };
  std::vector<Case> cases;
  cases.push_back({"refused", Reply{.status = 429, .body = R"({"error":{"message":"Rate limit reached"}})"},
                   "LLM 网关错误: BYOK openai_compatible 流式读取失败 [rate_limited]: HTTP 429: Rate limit reached", "rate_limited"});
  // The 2000 ms pause outlasts the 300 ms idle limit set below, so the stream gives up before DONE
  // arrives. The 60 seconds in the text do not follow the limit in force.
  cases.push_back({"silent", Reply::sse({Chunk{FakeLlmProvider::delta_line({{"content", "a"}})}, Chunk{"data: [DONE]\n\n", 2000ms}}),
                   "超时: BYOK 流式响应卡死超过 60 秒", "stream_timeout"});
  // The body simply ends after one chunk, with neither a finish reason nor DONE, which is
  // classified apart from a timeout.
  cases.push_back({"cut off", Reply::sse({Chunk{FakeLlmProvider::delta_line({{"content", "a"}})}}),
                   "LLM 网关错误: BYOK 流式响应提前结束，未收到完成事件", "stream_interrupted"});
  // The account is saved once and shared by the cases, so they share a breaker as well. Three
  // failures leave it Degraded at worst; six in a row would bring it Down and later cases would be
  // refused unsent.
  byok_default_route();
  gateway->shared().stream_idle_limit = 300ms;
  int n = 0;
  for (auto& c : cases) {
    FakeLlmProvider provider(rt.executor());
    provider.on("POST", "/v1/chat/completions", c.reply);
    // Changing the stored address directly moves the same account to this case's provider without
    // saving it again.
    f.exec("UPDATE llm_provider_accounts SET non_secret_config_json = json_set(non_secret_config_json, '$.baseUrl', '" +
           provider.url("/v1") + "')");
    auto receiver = run(gateway->stream(stream_hello()));
    ASSERT_TRUE(receiver.has_value()) << receiver.error().display();
    auto items = drain(std::move(*receiver));
    ASSERT_FALSE(items.empty());
    // The error is checked on the last item, because the silent and cut off cases deliver the
    // chunk a first.
    EXPECT_EQ(error_of(items.back()), c.text) << c.name;
    ++n;
    // Waiting for the nth row makes sure that the newest one, read next by rowid, belongs to this
    // case.
    EXPECT_EQ(wait_scalar("SELECT COUNT(*) FROM llm_request_audit", std::to_string(n)), std::to_string(n));
    EXPECT_EQ(f.scalar("SELECT error_category FROM llm_request_audit ORDER BY rowid DESC LIMIT 1"), c.category) << c.name;
  }
}

}  // namespace
}  // namespace orvane::llm::testing

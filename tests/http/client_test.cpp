#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "fakes/block_on.hpp"
#include "fakes/fake_service.hpp"
#include "http/client.hpp"
#include "support/ports.hpp"

namespace {

namespace asio = boost::asio;
namespace http = orvane::http;
using orvane::OrvaneError;
using orvane::Result;
using orvane::fakes::block_on;
using orvane::fakes::Chunk;
using orvane::fakes::FakeService;
using orvane::fakes::Reply;
using namespace std::chrono_literals;

class HttpClientTest : public ::testing::Test {
 protected:
  // Loopback only, whatever proxy the environment names.
  http::Request request(std::string method, std::string target) {
    http::Request r;
    r.method = std::move(method);
    r.url = fake.url(target);
    r.proxy = "";
    return r;
  }

  Result<http::Response> send(http::Request r) { return block_on(rt, client.send(std::move(r))); }

  orvane::runtime::Runtime rt{2};
  FakeService fake{rt.executor(), {.max_body_bytes = 8u << 20, .keep_alive = true}};
  http::Client client;
};

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  struct Case {
    std::string method;
    std::string target;
    http::Headers headers;
    std::string body;
    Reply reply;
  };
  const std::vector<Case> cases = {
      {"GET", "/v1/models?limit=2", {{"Authorization", "Bearer k"}}, "",
       {.status = 200, .headers = {{"X-Request-Id", "r1"}}, .body = R"({"data":[]})"}},
      {"POST", "/v1/chat/completions", {{"Content-Type", "application/json"}}, R"({"model":"m"})",
       {.status = 201, .body = "created"}},
      {"POST", "/raw", {}, std::string(3u << 20, 'b'), {.status = 200, .body = "big"}},
      {"PUT", "/me/profile", {{"Content-Type", "application/json"}}, R"({"name":"n"})", {.status = 204}},
      {"DELETE", "/v1/chat-sync/sessions/s1", {}, "", {.status = 500, .body = "boom"}},
  };
  for (const auto& c : cases) fake.on(c.method, std::string(c.target.substr(0, c.target.find('?'))), c.reply);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = request(c.method, c.target);
    r.headers = c.headers;
    r.body = c.body;
    auto res = send(std::move(r));
    ASSERT_TRUE(res) << res.error().display();
    EXPECT_EQ(res->status, c.reply.status);
    EXPECT_EQ(res->body, c.reply.body);
    for (const auto& h : c.reply.headers) EXPECT_EQ(http::find_header(res->headers, h.name), h.value);

    const auto seen = fake.requests().at(i);
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, c.target);
    EXPECT_EQ(seen.body, c.body);
    for (const auto& h : c.headers) EXPECT_EQ(seen.header(h.name), h.value);
    // No defaults of curl's own sneak in.
    if (!find_header(c.headers, "content-type")) {
      EXPECT_FALSE(seen.header("content-type"));
    }
    EXPECT_FALSE(seen.header("expect"));
    EXPECT_FALSE(seen.header("user-agent"));
  }
}

TEST_F(HttpClientTest, BufferedBodyIsCapped) {
  fake.on("GET", "/blob", {.body = std::string(1000, 'x')});
  auto at_cap = request("GET", "/blob");
  at_cap.max_body_bytes = 1000;
  auto ok = send(at_cap);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->body.size(), 1000u);

  auto over = request("GET", "/blob");
  over.max_body_bytes = 999;
  auto res = send(over);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind(), OrvaneError::Kind::InvalidInput);
  EXPECT_NE(res.error().detail().find("999"), std::string::npos);
}

TEST_F(HttpClientTest, SlowAnswerTimesOutWithoutLeakingSecretsOfTheUrl) {
  fake.on("GET", "/slow", {.body = "late", .delay = 3s});
  http::Request r = request("GET", "/slow");
  r.url = "http://user:hunter2@127.0.0.1:" + std::to_string(fake.port()) + "/slow?token=s3cr3t";
  r.timeout = 200ms;
  auto res = send(r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind(), OrvaneError::Kind::Timeout);
  const std::string text = res.error().display();
  EXPECT_NE(text.find("/slow"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
}

TEST_F(HttpClientTest, ConnectionRefusedIsATransportError) {
  // Held and never listening, so refused, and no other process can listen on it meanwhile.
  orvane::testing::ReservedPort reserved;
  const auto port = reserved.port();

  http::Request r = request("GET", "/");
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto res = send(r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind(), OrvaneError::Kind::Other);
  EXPECT_NE(res.error().display().find("127.0.0.1"), std::string::npos) << res.error().display();
}

TEST_F(HttpClientTest, RefusesBadRequestsBeforeSending) {
  struct Case {
    std::string method;
    std::string url;
    http::Headers headers;
  };
  const std::vector<Case> cases = {
      {"GET", "file:///etc/passwd", {}},
      {"GET", "ftp://127.0.0.1/x", {}},
      {"GET", "not a url", {}},
      {"GE T", "http://127.0.0.1/", {}},
      {"GET", "http://127.0.0.1/", {{"X-A", "v\r\nInjected: 1"}}},
      {"GET", "http://127.0.0.1/", {{"Bad Name", "v"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    http::Request r{.method = c.method, .url = c.url, .headers = c.headers};
    auto res = send(r);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), OrvaneError::Kind::InvalidInput);
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(HttpClientTest, StreamedChunksArriveBeforeTheBodyEnds) {
  fake.on("POST", "/v1/chat/completions",
          Reply::sse({{"data: {\"delta\":\"a\"}\n\n"}, {"data: {\"delta\":\"b\"}\n\n", 300ms}, {"data: [DONE]\n\n", 1s}}));
  auto r = request("POST", "/v1/chat/completions");
  r.body = R"({"stream":true})";
  r.timeout = 0ms;

  auto received = block_on(rt, [&]() -> orvane::runtime::Task<Result<std::vector<std::string>>> {
    auto stream = co_await client.open(r);
    if (!stream) co_return orvane::fail(stream.error());
    EXPECT_EQ(stream->status(), 200);
    EXPECT_EQ(http::find_header(stream->headers(), "content-type"), "text/event-stream");
    std::vector<std::string> pieces;
    for (;;) {
      auto chunk = co_await stream->next();
      if (!chunk) co_return orvane::fail(chunk.error());
      if (!*chunk) break;
      // The fake finishes its body only after the last pause.
      if (pieces.empty()) {
        EXPECT_EQ(fake.finished_streams(), 0u);
      }
      pieces.push_back(std::move(**chunk));
    }
    co_return pieces;
  }());
  ASSERT_TRUE(received) << received.error().display();
  ASSERT_EQ(received->size(), 3u);
  EXPECT_EQ(received->front(), "data: {\"delta\":\"a\"}\n\n");
  EXPECT_EQ(received->back(), "data: [DONE]\n\n");
  EXPECT_EQ(fake.finished_streams(), 1u);
}

TEST_F(HttpClientTest, StreamGivesWhatArrivedThenTheFailure) {
  fake.on("GET", "/events", Reply::sse({{"data: 1\n\n"}, {"data: 2\n\n", 3s}}));
  auto r = request("GET", "/events");
  r.timeout = 400ms;
  auto outcome = block_on(rt, [&]() -> orvane::runtime::Task<std::pair<std::string, Result<std::optional<std::string>>>> {
    auto stream = co_await client.open(r);
    EXPECT_TRUE(stream);
    if (!stream) co_return std::pair{std::string(), Result<std::optional<std::string>>(std::nullopt)};
    auto first = co_await stream->next();
    auto second = co_await stream->next();
    co_return std::pair{first && *first ? **first : std::string(), std::move(second)};
  }());
  EXPECT_EQ(outcome.first, "data: 1\n\n");
  ASSERT_FALSE(outcome.second);
  EXPECT_EQ(outcome.second.error().kind(), OrvaneError::Kind::Timeout);
}

TEST_F(HttpClientTest, SlowReaderGetsAWholeLargeStream) {
  // Far more than the client queues: the transfer must pause and resume.
  std::vector<Chunk> chunks;
  std::string expected;
  for (int i = 0; i < 64; ++i) {
    Chunk& chunk = chunks.emplace_back();
    chunk.data.assign(128u << 10, static_cast<char>('a' + i % 26));
    expected += chunk.data;
  }
  fake.on("GET", "/large", {.chunks = chunks});
  auto r = request("GET", "/large");
  auto body = block_on(rt, [&]() -> orvane::runtime::Task<Result<std::string>> {
    auto stream = co_await client.open(r);
    if (!stream) co_return orvane::fail(stream.error());
    asio::steady_timer wait(co_await asio::this_coro::executor, 300ms);
    co_await wait.async_wait(asio::use_awaitable);
    std::string all;
    for (;;) {
      auto chunk = co_await stream->next();
      if (!chunk) co_return orvane::fail(chunk.error());
      if (!*chunk) co_return all;
      all += **chunk;
    }
  }());
  ASSERT_TRUE(body) << body.error().display();
  EXPECT_TRUE(*body == expected) << body->size() << " of " << expected.size() << " bytes";
}

TEST_F(HttpClientTest, CancellingStopsTheTransfer) {
  fake.on("GET", "/hang", {.body = "never", .delay = 20s});
  fake.on("GET", "/events", Reply::sse({{"data: 1\n\n"}, {"data: 2\n\n", 20s}}));
  const auto started = std::chrono::steady_clock::now();

  // An awaiting send loses a race against a timer and gives up its transfer.
  auto raced = block_on(rt, [&]() -> orvane::runtime::Task<bool> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    auto winner = co_await (client.send(request("GET", "/hang")) || timer.async_wait(asio::use_awaitable));
    co_return winner.index() == 1;
  }());
  EXPECT_TRUE(raced);

  // An open stream cancelled by its owner fails its next read.
  auto next = block_on(rt, [&]() -> orvane::runtime::Task<Result<std::optional<std::string>>> {
    auto stream = co_await client.open(request("GET", "/events"));
    if (!stream) co_return orvane::fail(stream.error());
    auto first = co_await stream->next();
    EXPECT_TRUE(first && *first);
    stream->cancel();
    co_return co_await stream->next();
  }());
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind(), OrvaneError::Kind::Other);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace

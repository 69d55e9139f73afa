// The streamable HTTP and legacy SSE transports against loopback fakes:
// status sequences and retries, headers, endpoints and frame sizes.
#include <gtest/gtest.h>

#include "fakes/block_on.hpp"
#include "fakes/fake_mcp_sse.hpp"
#include "fakes/fake_service.hpp"
#include "mcp/mcp_peers.hpp"
#include "mcp/sdk_client/sdk_client.hpp"

namespace orvane::mcp::sdk_client {
namespace {

using fakes::block_on;
using fakes::Reply;
using nlohmann::json;

// The client accepts both JSON and an event stream, so the reply has to say which of the two its
// body is.
Reply json_reply(const json& body, http::Headers extra = {}) {
  extra.push_back({"Content-Type", "application/json"});
  return Reply{.status = 200, .headers = std::move(extra), .body = body.dump()};
}

// The id must equal that of the client's first request, 0; the tools reply in the retry test
// therefore uses 1.
const json kInitResult = {{"jsonrpc", "2.0"},
                          {"id", 0},
                          {"result",
                           {{"protocolVersion", "2025-11-25"},
                            {"capabilities", json::object()},
                            {"serverInfo", {{"name", "fake-http"}, {"version", "3.0.0"}}}}}};

// Drives SdkMcpClient against a scripted HTTP fake. Replies queued for the same method and path
// are used up in the order they were added, so each script has to follow the exact sequence of
// requests.
class McpRemote : public ::testing::Test {
 protected:
  McpRemote() { options.resolver.blocking = rt.blocking().get_executor(); }

  McpServerConfig http_config(StringMap headers = {}, std::optional<std::string> token = std::nullopt) {
    return {"remote", StreamableHttpTransport{fake.url("/mcp"), std::move(token), std::move(headers)}, false,
            std::nullopt, McpToolSecurityPolicy::AllAsk};
  }

  std::size_t posts() const {
    std::size_t n = 0;
    for (const auto& r : fake.requests()) n += r.method == "POST";
    return n;
  }

  // Declared first because the fake and the resolver options hold executors taken from it; members
  // are destroyed in reverse order, so the runtime goes last.
  runtime::Runtime rt{2};
  fakes::FakeService fake{rt.executor()};
  SdkClientOptions options;
};

TEST_F(McpRemote, StreamableHttpRetriesTransientStatusesWithPauses) {
  // The script gives six requests: 0 to 2 are attempts at initialize, 3 is the initialized
  // notification answered with 202, 4 lists the tools and 5 is the DELETE sent by disconnect.
  fake.on("POST", "/mcp", Reply{.status = 503});
  fake.on("POST", "/mcp", Reply{.status = 503});
  fake.on("POST", "/mcp", json_reply(kInitResult, {{"Mcp-Session-Id", "session-7"}}));
  fake.on("POST", "/mcp", Reply{.status = 202});
  fake.on("POST", "/mcp", json_reply({{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"tools", json::array({{{"name", "t"}}})}}}}));
  fake.on("DELETE", "/mcp", Reply{.status = 200});
  SdkMcpClient client(options);
  const auto start = std::chrono::steady_clock::now();
  auto connected = block_on(rt, client.connect(http_config({}, "")));
  ASSERT_TRUE(connected) << connected.error().display();
  // Only a lower bound is checked: the pauses before the two retries add up to at least 1.25
  // seconds, and a slow machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1250));
  EXPECT_EQ(connected->version, "3.0.0");
  auto tools = block_on(rt, client.list_tools());
  ASSERT_TRUE(tools) << tools.error().display();
  EXPECT_EQ(tools->at(0).name, "t");
  ASSERT_TRUE(block_on(rt, client.disconnect()));

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 6u);
  for (const auto& r : requests) EXPECT_FALSE(r.header("authorization")) << "an empty token sends none";
  EXPECT_EQ(requests[0].header("accept"), "application/json, text/event-stream");
  // The session id first arrives in the answer to this request, so only later ones can carry it.
  EXPECT_FALSE(requests[2].header("mcp-session-id"));
  EXPECT_EQ(requests[3].header("mcp-session-id"), "session-7");
  EXPECT_EQ(requests[3].header("mcp-protocol-version"), "2025-11-25");
  EXPECT_EQ(requests[5].method, "DELETE");
  EXPECT_EQ(requests[5].header("mcp-session-id"), "session-7");
  auto init = json::parse(requests[2].body);
  EXPECT_EQ(init["params"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(init["params"]["capabilities"], json::object());
  EXPECT_TRUE(init["params"]["_meta"].contains("progressToken"));
  EXPECT_EQ(json::parse(requests[3].body)["method"], "notifications/initialized");
}

TEST_F(McpRemote, StreamableHttpFailures) {
  struct Case {
    std::vector<int> statuses;
    std::size_t attempts;
  };
  // A 503 is tried three times in all before connect gives up, while 401 and 404 are final at the
  // first attempt. The error text is the same for each case, so the request count is what tells
  // them apart.
  const Case cases[] = {{{503, 503, 503}, 3}, {{401}, 1}, {{404}, 1}};
  for (const auto& c : cases) {
    // A fresh fake for each case keeps its request count separate and leaves the fixture's fake
    // untouched for the check at the end.
    fakes::FakeService service(rt.executor());
    for (int status : c.statuses) service.on("POST", "/mcp", Reply{.status = status});
    SdkMcpClient client(options);
    auto connected = block_on(
        rt, client.connect({"r", StreamableHttpTransport{service.url("/mcp"), std::nullopt, {}}, false, std::nullopt,
                                   McpToolSecurityPolicy::AllAsk}));
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().display(), "内部错误: MCP HTTP 初始化失败");
    EXPECT_EQ(service.requests().size(), c.attempts) << c.statuses.front();
  }

  SdkMcpClient client(options);
  // A line feed in a header value could start a header line of its own. The value is refused
  // before anything is sent, which the empty request list confirms.
  auto refused = block_on(rt, client.connect(http_config({{"X-Key", "a\nb"}})));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "安全沙箱违规: MCP HTTP header value rejected");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(McpRemote, StreamableHttpSendsTheTokenAndConfiguredHeaders) {
  fake.on("POST", "/mcp", json_reply(kInitResult));
  fake.on("POST", "/mcp", Reply{.status = 202});
  SdkMcpClient client(options);
  ASSERT_TRUE(block_on(rt, client.connect(http_config({{"X-Tenant", "t1"}}, "tok"))));
  ASSERT_TRUE(block_on(rt, client.disconnect()));
  // The first request is the initialize call, so the token and the configured headers are there
  // from the start. The lookup uses lower case although the header was configured as "X-Tenant".
  auto first = fake.requests().at(0);
  EXPECT_EQ(first.header("authorization"), "Bearer tok");
  EXPECT_EQ(first.header("x-tenant"), "t1");
}

McpServerConfig sse_config(const fakes::FakeMcpSse& sse) {
  return {"sse", SseTransport{sse.sse_url(), {}}, false, std::nullopt, McpToolSecurityPolicy::AllAsk};
}

class McpLegacySse : public ::testing::Test {
 protected:
  McpLegacySse() { resolver.blocking = rt.blocking().get_executor(); }

  // Opens the bare transport without a client. A failure is recorded with EXPECT, since ASSERT
  // cannot be used in a function that returns a value; callers must therefore check for nullptr.
  std::unique_ptr<LegacySseTransport> open(fakes::FakeMcpSse& sse) {
    auto transport = block_on(rt, LegacySseTransport::connect(SseTransport{sse.sse_url(), {}}, resolver));
    EXPECT_TRUE(transport) << transport.error().display();
    return transport ? std::move(*transport) : nullptr;
  }

  runtime::Runtime rt{2};
  ResolverContext resolver;
};

// GoogleTest does not allow TEST and TEST_F in one suite, so this test, which needs no fixture,
// has a suite name of its own.
TEST(McpLegacySseEndpoint, EndpointsResolveAgainstTheSseUrlWithinItsOrigin) {
  const std::string base = "http://127.0.0.1:8000/sse?x=1";
  struct Case {
    std::string endpoint;
    std::optional<std::string> resolved;
  };
  // Relative endpoints follow the usual URL rules: "message" replaces the last segment "sse" and
  // the base query "?x=1" is dropped. An absolute one must agree in scheme, host and port, and the
  // three refused origins each differ in just one of them. User info, a fragment or an empty
  // endpoint is refused even where the origin matches.
  const Case cases[] = {
      {"/message?sessionId=abc", "http://127.0.0.1:8000/message?sessionId=abc"},
      {"message", "http://127.0.0.1:8000/message"},
      {"http://127.0.0.1:8000/m", "http://127.0.0.1:8000/m"},
      {"http://127.0.0.1:9000/m", std::nullopt},
      {"https://127.0.0.1:8000/m", std::nullopt},
      {"http://evil.example:8000/m", std::nullopt},
      {"http://u:p@127.0.0.1:8000/m", std::nullopt},
      {"/m#frag", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_legacy_sse_endpoint(base, c.endpoint);
    if (c.resolved) {
      ASSERT_TRUE(resolved) << c.endpoint;
      EXPECT_EQ(*resolved, *c.resolved);
    } else {
      ASSERT_FALSE(resolved) << c.endpoint;
      // The error is the endpoint text exactly as the server sent it.
      EXPECT_EQ(resolved.error(), c.endpoint);
    }
  }
}

TEST_F(McpLegacySse, RoundTripOverARelativeEndpoint) {
  fakes::FakeMcpSse sse(rt.executor(), {});
  SdkClientOptions options;
  options.resolver = resolver;
  SdkMcpClient client(options);
  auto connected = block_on(rt, client.connect(sse_config(sse)));
  ASSERT_TRUE(connected) << connected.error().display();
  EXPECT_EQ(connected->name, "fake-sse");
  auto result = block_on(rt, client.call_tool("echo", json{{"v", 1}}));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(std::get<TextContent>(result->content.at(0)).text, R"({"v":1})");
  EXPECT_TRUE(block_on(rt, client.disconnect()));
}

TEST_F(McpLegacySse, EndpointOnAnotherPortIsRefusedAndPostsWait) {
  fakes::FakeMcpSse sse(rt.executor(), {.endpoint = "http://127.0.0.1:1/message"});
  SdkClientOptions options;
  options.resolver = resolver;
  // The refused endpoint does not fail connect at once: it goes on waiting for a usable one until
  // this limit runs out. One second keeps the test short and appears in the error text.
  options.remote_initialize = std::chrono::seconds(1);
  SdkMcpClient client(options);
  auto connected = block_on(rt, client.connect(sse_config(sse)));
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().display(), "超时: MCP SSE 初始化超时 (1s)");
  EXPECT_EQ(sse.posts(), 0u);
}

TEST_F(McpLegacySse, AfterAFailedPostEverySendFails) {
  fakes::FakeMcpSse sse(rt.executor(), {.post_status = 500});
  auto transport = open(sse);
  ASSERT_TRUE(transport);
  const json message = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  // send reports success once the message is queued, so this first call passes even though its
  // POST will be answered with 500.
  ASSERT_TRUE(block_on(rt, transport->send(message)));
  // The failed POST closes the queue in the background, so the test keeps sending until a send is
  // refused. From then on each further send has to fail as well.
  ASSERT_TRUE(testing::eventually([&] { return !block_on(rt, transport->send(message)); }));
  for (int i = 0; i < 3; ++i) {
    auto sent = block_on(rt, transport->send(message));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text, "SSE POST 队列已关闭");
  }
}

// Builds a notification of exactly `bytes` bytes. The head has 67 and the tail 3, so a size of 100
// gets 30 bytes of padding. Sizes below 70 would wrap the unsigned subtraction.
std::string notification_of_size(std::size_t bytes) {
  const std::string head = R"({"jsonrpc":"2.0","method":"notifications/message","params":{"pad":")";
  const std::string tail = R"("}})";
  return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

TEST_F(McpLegacySse, FrameOfOneMebibyteIsParsedOneByteMoreEndsTheStream) {
  fakes::FakeMcpSse sse(rt.executor(), {});
  auto transport = open(sse);
  ASSERT_TRUE(transport);
  // An event of another type is passed over; the receive below must return the message that
  // follows it.
  sse.push_raw("event: ping\ndata: skipped\n\n");
  // The limit counts the data alone, not the "data: " prefix or the line ends: a payload of
  // exactly kMaxSseFrameBytes still gets through.
  sse.push_raw("data: " + notification_of_size(kMaxSseFrameBytes) + "\n\n");
  auto fits = block_on(rt, transport->receive());
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->dump().size(), kMaxSseFrameBytes);
  sse.push_raw("data: " + notification_of_size(kMaxSseFrameBytes + 1) + "\n\n");
  // This small message is valid, but it comes after the oversized frame. The receive must yield
  // nothing, which shows that the stream has ended and the frame was not merely skipped.
  sse.push_raw("data: " + notification_of_size(100) + "\n\n");
  EXPECT_FALSE(block_on(rt, transport->receive()));
}

// The request time-out bounds the GET only up to its response head: the
// stream outlives it.
TEST_F(McpLegacySse, StreamHeldOpenPastTheRequestTimeOutKeepsWorking) {
  // Pins the default, because the test itself shortens the time-out to one second.
  EXPECT_EQ(SdkClientOptions{}.sse.request, std::chrono::seconds(30));
  fakes::FakeMcpSse sse(rt.executor(), {});
  SdkClientOptions options;
  options.resolver = resolver;
  options.sse.request = std::chrono::seconds(1);
  SdkMcpClient client(options);
  ASSERT_TRUE(block_on(rt, client.connect(sse_config(sse))));
  // Multiplying before dividing matters, as 3 / 2 on its own would be the integer 1.
  std::this_thread::sleep_for(options.sse.request * 3 / 2);
  // In the legacy transport the answer to a POST comes back over the event stream, so this call
  // succeeds only if the stream opened by connect is still being read.
  auto result = block_on(rt, client.call_tool("echo", json{{"late", true}}));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(std::get<TextContent>(result->content.at(0)).text, R"({"late":true})");
  EXPECT_TRUE(block_on(rt, client.disconnect()));
}

}  // namespace
}  // namespace orvane::mcp::sdk_client

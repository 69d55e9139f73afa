// The bridge's wire through raw loopback sockets: the listener and token,
// the byte-exact answers, the bearer check, the framing rules with their
// silent closes, the read time limit and the shutdown.
#include <gtest/gtest.h>

#include <regex>

#include "im_runtime/bridge/bridge_test_support.hpp"
#include "im_runtime/bridge/framing.hpp"
#include "support/log_capture.hpp"
#include "support/ports.hpp"

namespace orvane::im_runtime::bridge {
namespace agent_bridge_test {

using namespace std::chrono_literals;
using testing::send_raw;
using testing::request_text;

class AgentBridgeTest : public testing::BridgeFixture {};

// The keys stand in sorted order, error before ok, and the length of 69 counts the JSON body
// alone.
constexpr std::string_view kUnauthorized =
    "HTTP/1.1 401 Unauthorized\r\ncontent-type: application/json; charset=utf-8\r\ncontent-length: 69\r\n"
    "connection: close\r\n\r\n{\"error\":{\"code\":\"unauthorized\",\"message\":\"unauthorized\"},\"ok\":false}";

// Two bridges run side by side over the same agent and storage, yet must share neither address nor
// token.
TEST_F(AgentBridgeTest, EveryStartBindsItsOwnPortAndMakesAFreshToken) {
  auto second = start_agent_bridge(rt.executor(), {agent, providers.storage, providers.service, providers.config,
                                                   data_folder()});
  ASSERT_TRUE(second) << second.error().display();
  const std::regex url("^http://127\\.0\\.0\\.1:[0-9]+$");
  const std::regex token("^im_[0-9a-f]{32}$");
  for (const auto* h : {handle.get(), second->get()}) {
    EXPECT_TRUE(std::regex_match(h->url(), url)) << h->url();
    EXPECT_TRUE(std::regex_match(h->token(), token)) << h->token();
  }
  EXPECT_NE(handle->url(), (*second)->url());
  EXPECT_NE(handle->token(), (*second)->token());
  // The second bridge belongs to this test, so it is shut down here.
  run((*second)->shutdown());
}

TEST_F(AgentBridgeTest, AnswersAreByteExactAndTheTokenIsCheckedBeforeTheRoute) {
  // A GET without a token gets 404 rather than 401, so the method is judged before the token. The
  // POST requests below show that the token is in turn judged before the path.
  EXPECT_EQ(send_raw(port, request_text("GET", "/v1/acp/events", "", std::nullopt)),
            "HTTP/1.1 404 Not Found\r\ncontent-type: application/json; charset=utf-8\r\ncontent-length: 63\r\n"
            "connection: close\r\n\r\n{\"error\":{\"code\":\"not_found\",\"message\":\"not_found\"},\"ok\":false}");
  // Has the right shape, "im_" and 32 hex digits, so it can be refused only for its value.
  const std::string wrong = "im_" + std::string(32, '0');
  for (const auto* path : {"/v1/acp/events", "/v1/acp/nothing", "/elsewhere"})
    EXPECT_EQ(send_raw(port, request_text("POST", path, "{}", wrong)), kUnauthorized) << path;
  // With the token accepted, the path must match exactly: a query string or a capital V makes it
  // unknown.
  for (const auto* path : {"/v1/acp/nothing", "/v1/acp/events?x=1", "/V1/acp/events"}) {
    auto answer = post_text(path, "{}");
    EXPECT_EQ(answer.status, 404) << path;
    EXPECT_EQ(answer.code(), "not_found") << path;
  }
  // This route accepts an empty body, unlike session/prompt in a later test.
  auto list = send_raw(port, request_text("POST", "/v1/acp/session/list", "", handle->token()));
  EXPECT_EQ(list,
            "HTTP/1.1 200 OK\r\ncontent-type: application/json; charset=utf-8\r\ncontent-length: 36\r\n"
            "connection: close\r\n\r\n{\"ok\":true,\"result\":{\"sessions\":[]}}");
}

TEST_F(AgentBridgeTest, OnlyTheFirstAuthorizationHeaderWithBearerAndOneSpaceIsAccepted) {
  const std::string token = handle->token();
  struct Case {
    std::string headers;
    bool accepted;
  };
  // Blanks around the whole value are trimmed and the header name matches in any case, but
  // "Bearer" must be spelled exactly and be followed by a single space. The token must match in
  // full, with no character missing or added. When the header is repeated the first one decides,
  // even if a later one is right.
  const Case cases[] = {
      {"Authorization:   Bearer " + token + "  \r\n", true},
      {"aUtHoRiZaTiOn: Bearer " + token + "\r\n", true},
      {"X-Other: 1\r\nAuthorization: Bearer " + token + "\r\n", true},
      {"Authorization: bearer " + token + "\r\n", false},
      {"Authorization: Bearer  " + token + "\r\n", false},
      {"Authorization: Bearer " + token.substr(1) + "\r\n", false},
      {"Authorization: Bearer " + token + "0\r\n", false},
      {"Authorization: Bearer \r\n", false},
      {"Authorization: Basic " + token + "\r\n", false},
      {"Authorization: Bearer wrong\r\nAuthorization: Bearer " + token + "\r\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const std::string body = R"({"sessionId":"s"})";
    // The length is correct in every case, so a 401 can come only from the authorization header.
    std::string request = "POST /v1/acp/events/cursor HTTP/1.1\r\n" + c.headers +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    auto answer = testing::parse_answer(send_raw(port, request));
    EXPECT_EQ(answer.status, c.accepted ? 200 : 401) << c.headers << answer.body;
  }
}

// A request whose length cannot be read is closed without an answer, so send_raw returns an empty
// string. The cause shows up only as a warning in the log.
TEST_F(AgentBridgeTest, FramingFaultsCloseWithoutAByteAndAreLogged) {
  auto logs = orvane::testing::capture_logs("warn");
  const std::string token = handle->token();
  const std::string body = R"({"sessionId":"s"})";
  // The header passed in brings its own line end. An empty string leaves the length out
  // altogether, which is one of the faults tried below.
  auto with_length = [&](const std::string& header) {
    return "POST /v1/acp/events/cursor HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\n" + header + "\r\n" + body;
  };
  // "+n" is n, the name matches in any case and bytes after the body are ignored.
  auto plus = testing::parse_answer(
      send_raw(port, with_length("content-LENGTH: +" + std::to_string(body.size()) + "\r\n") + "GARBAGE"));
  EXPECT_EQ(plus.status, 200) << plus.body;
  EXPECT_EQ(plus.body, (nlohmann::json{{"ok", true}, {"result", {{"cursor", 0}}}}));

  // Negative, exponent, trailing letter, no value, too large for 64 bits, and no header at all.
  const std::string faults[] = {"Content-Length: -1\r\n", "Content-Length: 1e3\r\n", "Content-Length: 5x\r\n",
                                "Content-Length:\r\n", "Content-Length: 99999999999999999999999\r\n", ""};
  for (const auto& header : faults) EXPECT_EQ(send_raw(port, with_length(header)), "") << header;
  // The first header decides, even when a later one is right.
  EXPECT_EQ(send_raw(port, with_length("Content-Length: x\r\nContent-Length: 17\r\n")), "");

  std::size_t logged = 0;
  // The client may see the close before the warning is recorded, so the log is polled for up to
  // about a second. Seven are expected: six faults and the doubled header, with none for the "+n"
  // request.
  for (int i = 0; i < 100 && logged < std::size(faults) + 1; ++i) {
    std::this_thread::sleep_for(10ms);
    logged = logs->with_message("本地 IM ACP bridge 请求失败").size();
  }
  auto warnings = logs->with_message("本地 IM ACP bridge 请求失败");
  ASSERT_EQ(warnings.size(), std::size(faults) + 1);
  for (const auto& warning : warnings) {
    EXPECT_EQ(warning.level, logging::Level::Warn);
    EXPECT_EQ(warning.text("operation"), "im.acp.bridge_request");
    EXPECT_EQ(warning.text("source_kind"), "invalidInput");
  }
}

// The limit covers head and body together: a request of exactly 2,097,152 bytes is answered, and
// one byte more is closed in silence.
TEST_F(AgentBridgeTest, TwoMebibytesInAllAreReadAndOneByteMoreIsCutOff) {
  auto request_of_size = [&](std::size_t total) {
    const std::string prefix = R"({"sessionId":"s","pad":")";
    std::string head_start = "POST /v1/acp/events/cursor HTTP/1.1\r\nAuthorization: Bearer " + handle->token() +
                             "\r\nContent-Length: ";
    // The length's digits are 7 long for every body size near 2 MiB.
    const std::size_t body_size = total - head_start.size() - 7 - 4;
    // The 2 taken off makes room for the closing quote and brace, so the body comes out at exactly
    // body_size.
    std::string body = prefix + std::string(body_size - prefix.size() - 2, 'x') + "\"}";
    return head_start + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  auto fits = request_of_size(kMaxRequestBytes);
  // Checks the helper's arithmetic, since a request of the wrong size would make the limit test
  // meaningless.
  ASSERT_EQ(fits.size(), 2'097'152u);
  auto answer = testing::parse_answer(send_raw(port, fits));
  EXPECT_EQ(answer.status, 200) << answer.body;
  auto over = request_of_size(kMaxRequestBytes + 1);
  ASSERT_EQ(over.size(), 2'097'153u);
  EXPECT_EQ(send_raw(port, over), "");
}

TEST_F(AgentBridgeTest, WhatArrivedWhenThePeerClosesIsDispatchedAsItIs) {
  // The head promises 100 bytes; the peer sends 17 and closes its side.
  std::string request = "POST /v1/acp/events/cursor HTTP/1.1\r\nAuthorization: Bearer " + handle->token() +
                        "\r\nContent-Length: 100\r\n\r\n{\"sessionId\":\"s\"}";
  // The last argument closes the client's sending side while it can still read the answer. The 17
  // bytes are complete JSON, so the request succeeds although 100 were promised.
  auto answer = testing::parse_answer(send_raw(port, request, true));
  EXPECT_EQ(answer.status, 200) << answer.body;
  // A head never ended is no request at all.
  auto unfinished = testing::parse_answer(send_raw(port, "POST /v1/acp/events HTTP/1.1\r\n", true));
  EXPECT_EQ(unfinished.status, 400);
  EXPECT_EQ(unfinished.code(), "im_acp_invalid_request");
  // An empty body is no record.
  auto empty = post_text("/v1/acp/session/prompt", "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.code(), "im_acp_internal");
  EXPECT_EQ(empty.body, (nlohmann::json{{"ok", false}, {"error", {{"code", "im_acp_internal"}, {"message", "im_acp_internal"}}}}));
}

TEST_F(AgentBridgeTest, IdleConnectionsGiveWayToTheConnectorsRequests) {
  // The 1000 connections stay open until the end of the test, so all three requests must be
  // answered while they are held.
  orvane::testing::IdleConnections idle(port, 1000);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(post("/v1/acp/session/list", nlohmann::json::object()).status, 200) << "request " << i << " was not answered";
}

TEST_F(AgentBridgeTest, ShutdownStopsAcceptingAndASecondCallDoesNothing) {
  // Shows that the bridge was answering before the shutdown, so the refusal below is due to the
  // shutdown.
  EXPECT_EQ(post("/v1/acp/events/cursor", {{"sessionId", "s"}}).status, 200);
  run(handle->shutdown());
  run(handle->shutdown());
  bool refused = false;
  // Tries for up to about a second, with a new socket each time because a connected one cannot be
  // connected again. Only connection_refused counts; other errors do not pass for a closed
  // listener.
  for (int i = 0; i < 100 && !refused; ++i) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({boost::asio::ip::address_v4::loopback(), port}, error);
    refused = error == boost::asio::error::connection_refused;
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
}

class SlowRequestTest : public testing::BridgeFixture {
 protected:
  // Set in the constructor because gtest runs it before SetUp(), so the shorter limit is in place
  // before any setup done there.
  SlowRequestTest() { limits.request_read = 300ms; }
};

TEST_F(SlowRequestTest, ARequestNotCompleteInTimeIsClosedUnansweredAndLogged) {
  auto logs = orvane::testing::capture_logs("warn");
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  // The blank line that ends the head is never sent, so the request stays incomplete until the 300
  // ms limit ends it.
  asio::write(socket, asio::buffer(std::string_view("POST /v1/acp/events HTTP/1.1\r\nContent-Length: 5\r\n")));
  const auto started = std::chrono::steady_clock::now();
  std::string received;
  boost::system::error_code error;
  // Blocks until the server closes the connection, collecting anything it sends; the string must
  // stay empty.
  asio::read(socket, asio::dynamic_buffer(received), error);
  EXPECT_EQ(received, "");
  // A generous bound: it shows that the limit took effect without depending on exact timing.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // Gives the warning time to be recorded, as the close can reach the client first.
  std::this_thread::sleep_for(50ms);
  auto warnings = logs->with_message("本地 IM ACP bridge 请求失败");
  ASSERT_EQ(warnings.size(), 1u);
  // The log tells this case apart from the framing faults, which are recorded as "invalidInput".
  EXPECT_EQ(warnings[0].text("source_kind"), "timeout");
}

}  // namespace agent_bridge_test
}  // namespace orvane::im_runtime::bridge

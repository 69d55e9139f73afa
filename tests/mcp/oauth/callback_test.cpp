// The loopback callback: the query helpers, the outcome of each request, and
// the real listener answering a raw TCP client while the wait goes on.
#include "mcp/oauth/callback.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "storage/storage_test_support.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace orvane::mcp::oauth;
using Kind = CallbackOutcome::Kind;

TEST(McpOAuthCallbackTest, DecodesQueryValues) {
  // A bad escape is kept as it stands, so "%zz" and the cut-off "%4" come back unchanged. "%FF" is
  // a well-formed escape, but its byte is not valid UTF-8 and becomes U+FFFD, the three bytes EF
  // BF BD.
  const std::pair<const char*, const char*> cases[] = {
      {"a+b%2Fc", "a b/c"}, {"%zz", "%zz"},          {"%4", "%4"}, {"%e4%B8%ad", "中"},
      {"%FF", "\xEF\xBF\xBD"}, {"100%", "100%"},     {"", ""},
  };
  for (const auto& [input, output] : cases) EXPECT_EQ(url_decode(input), output) << input;

  // Absent and empty differ: a missing name gives nullopt, while the bare "x" in "?x&state=s"
  // gives an empty string. For a repeated name the first value wins, already decoded, and names
  // are compared with case.
  EXPECT_EQ(extract_query_param("https://a/b", "state"), std::nullopt);
  EXPECT_EQ(extract_query_param("https://a/b?x&state=s%201&state=two", "state"), "s 1");
  EXPECT_EQ(extract_query_param("https://a/b?x&state=s", "x"), "");
  EXPECT_EQ(extract_query_param("https://a/b?State=s", "state"), std::nullopt);
}

TEST(McpOAuthCallbackTest, ClassifiesEveryRequest) {
  struct Case {
    std::string request;
    Kind kind;
    // Rows that leave out code and message still check them, because the empty defaults are
    // compared with the outcome too.
    std::string code = {};
    std::string message = {};
  };
  // A request counts as a callback only once it has an error or a code that is not blank; neither
  // the method nor the path decides, as the POST to /elsewhere shows. Only then is the state
  // compared, so "state=S" alone is NotCallback and not a mismatch. Of repeated states the last
  // one counts, unlike in extract_query_param, but a later blank code does not displace "c1". An
  // error takes precedence over a code sent with it, and it needs the right state as well.
  const Case cases[] = {
      {"", Kind::NotCallback},
      {"GET\r\n", Kind::NotCallback},
      {"GET /favicon.ico HTTP/1.1\r\n", Kind::NotCallback},
      {"GET /oauth/mcp?state=S HTTP/1.1\r\n", Kind::NotCallback},
      {"GET /oauth/mcp?code=%20&state=S HTTP/1.1\r\n", Kind::NotCallback},
      {"GET /oauth/mcp?code=c1&state=S HTTP/1.1\r\nHost: x\r\n", Kind::Code, "c1"},
      {"POST /elsewhere?code=c%2B1&state=S HTTP/1.1\n", Kind::Code, "c+1"},
      {"GET /oauth/mcp?code=c1&state=other HTTP/1.1\r\n", Kind::StateMismatch},
      {"GET /oauth/mcp?code=c1 HTTP/1.1\r\n", Kind::StateMismatch},
      {"GET /oauth/mcp?state=S&code=c1&state=T HTTP/1.1\r\n", Kind::StateMismatch},
      {"GET /oauth/mcp?state=T&code=c1&state=S HTTP/1.1\r\n", Kind::Code, "c1"},
      {"GET /oauth/mcp?code=c1&code=%20&state=S HTTP/1.1\r\n", Kind::Code, "c1"},
      {"GET /oauth/mcp?error=access_denied&state=S HTTP/1.1\r\n", Kind::Denied},
      {"GET /oauth/mcp?error=access_denied HTTP/1.1\r\n", Kind::StateMismatch},
      {"GET /oauth/mcp?error=invalid_scope&code=c1&state=S HTTP/1.1\r\n", Kind::Failed, "", "授权失败: invalid_scope"},
  };
  for (const auto& c : cases) {
    auto outcome = parse_callback(c.request, "S");
    EXPECT_EQ(outcome.kind, c.kind) << c.request;
    EXPECT_EQ(outcome.code.code, c.code) << c.request;
    EXPECT_EQ(outcome.message, c.message) << c.request;
  }
  // A percent-encoded state matches the decoded expectation.
  EXPECT_EQ(parse_callback("GET /?code=c&state=a%20b HTTP/1.1\r\n", "a b").kind, Kind::Code);

  // The page carries no Content-Length. The client finds the end of the body by the connection
  // closing, which is what exchange relies on.
  auto page = callback_page(400, "<p>x</p>");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=utf-8\r\n"
                               "Cache-Control: no-store\r\nConnection: close\r\n\r\n<!doctype html>"));
  EXPECT_TRUE(page.ends_with("<p>x</p></body></html>"));
  EXPECT_TRUE(callback_page(200, "").starts_with("HTTP/1.1 200 OK\r\n"));
}

// The listener runs on the fixture's runtime while the test thread plays the browser with blocking
// sockets. start_wait has to come before exchange because it sets the port; a further call
// overwrites that port, so a test finishes one wait before it starts the next.
class McpOAuthLoopbackTest : public ::testing::Test {
 protected:
  // A listener on 127.0.0.1 and the wait on it, started in the background.
  std::future<LoopbackResult> start_wait(std::string state, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    auto listener = orvane::storage::testing::run_task(rt, bind_callback_listener(rt.executor()));
    EXPECT_TRUE(listener) << listener.error().display();
    // The port is read before the next statement moves the listener into the wait.
    port = listener->port();
    return orvane::storage::testing::start_task(rt, wait_for_loopback_code(std::move(*listener), std::move(state), deadline));
  }
  // Sends `request` on a fresh connection and reads the answer to its end.
  std::string exchange(const std::string& request) {
    // The calls on this socket are synchronous, so nobody has to run this io_context.
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    if (!request.empty()) asio::write(socket, asio::buffer(request));
    std::string answer;
    boost::system::error_code error;
    // Without a completion condition the read goes on until the peer closes, so it normally ends
    // with an EOF error. The error_code overload keeps that from throwing and leaves in `answer`
    // whatever arrived, also after a reset.
    asio::read(socket, asio::dynamic_buffer(answer), error);
    return answer;
  }

  orvane::runtime::Runtime rt{2, 1};
  std::uint16_t port = 0;
};

TEST_F(McpOAuthLoopbackTest, AnswersUntilTheCallbackArrives) {
  auto wait = start_wait("S");
  EXPECT_EQ(exchange("GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
            "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  // The status line has 23 bytes and "Connection: close" 17; with three CRLF pairs that makes 46.
  EXPECT_EQ(std::string("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n").size(), 46u);
  // A wrong state is answered with an error page but does not end the wait; the check of the
  // future further down relies on this.
  auto mismatch = exchange("GET /oauth/mcp?code=c&state=X HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(mismatch.starts_with("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_NE(mismatch.find("state 不匹配"), std::string::npos);
  // Only the first 4,096 bytes count: the code sits beyond them (the unread
  // rest may reset the connection, so the answer itself is not checked).
  (void)exchange("GET /oauth/mcp?pad=" + std::string(4100, 'p') + "&code=c&state=S HTTP/1.1\r\n\r\n");
  // None of the three requests so far may have completed the future. The 50 ms leave the wait time
  // to react if one of them had.
  EXPECT_EQ(wait.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  auto done = exchange("GET /oauth/mcp?code=the%20code&state=S HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(done.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(done.find("<h2>授权完成</h2>"), std::string::npos);
  auto result = wait.get();
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(std::holds_alternative<CallbackCode>(*result));
  EXPECT_EQ(std::get<CallbackCode>(*result).code, "the code");
  EXPECT_EQ(std::get<CallbackCode>(*result).state, "S");
  // The listener is closed once the wait returned.
  asio::io_context io;
  tcp::socket late(io);
  boost::system::error_code refused;
  late.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), refused);
  EXPECT_TRUE(refused);
}

// Every connection is read on its own: one that stays silent past the whole
// wait's deadline holds up neither the callback nor the wait.
TEST_F(McpOAuthLoopbackTest, ASilentConnectionDelaysNotTheCallback) {
  auto wait = start_wait("S", std::chrono::seconds(3));
  asio::io_context io;
  tcp::socket silent(io);
  // This socket connects first and stays open to the end of the test. If connections were read one
  // after another, the callback behind it would go unanswered until the 3 seconds had run out.
  silent.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  auto done = exchange("GET /oauth/mcp?code=c&state=S HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(done.starts_with("HTTP/1.1 200 OK\r\n")) << done;
  auto result = wait.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(std::get<CallbackCode>(*result).code, "c");
}

TEST_F(McpOAuthLoopbackTest, EndsOnDenialProviderErrorsAndTheDeadline) {
  // A denial by the user is a successful result holding CallbackCancelled, with a 200 page. Other
  // provider errors make the result itself fail, with the message that parse_callback built.
  auto denied = start_wait("S");
  auto page = exchange("GET /oauth/mcp?error=access_denied&state=S HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(page.find("<h2>已取消授权</h2>"), std::string::npos);
  auto cancelled = denied.get();
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(std::holds_alternative<CallbackCancelled>(*cancelled));

  auto failed = start_wait("S");
  page = exchange("GET /oauth/mcp?error=invalid_scope&state=S HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_NE(page.find("<h2>授权未完成</h2>"), std::string::npos);
  EXPECT_EQ(failed.get().error(), "授权失败: invalid_scope");

  // A connection that never sends holds the wait only until the deadline.
  auto silent = start_wait("S", std::chrono::milliseconds(300));
  asio::io_context io;
  tcp::socket idle(io);
  idle.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  // `idle` is still connected while get() blocks, so the 300 ms deadline ends the wait and not a
  // closed connection.
  EXPECT_EQ(silent.get().error(), "OAuth 授权超时，请重试。");
}

}  // namespace

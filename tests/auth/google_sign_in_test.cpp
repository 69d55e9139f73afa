// Google sign-in: PKCE, reading the callback, and the whole command against
// the fake cloud with a stand-in browser that talks to the real loopback
// listener. The 180 s deadline is tested with a shortened deadline.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <future>

#include "auth/base64url.hpp"
#include "auth/google_sign_in.hpp"
#include "auth/pkce.hpp"
#include "commands/auth_test_support.hpp"
#include "util/sha256.hpp"

namespace {

namespace asio = boost::asio;
using namespace orvane::auth;
using orvane::fakes::FakeCloud;
using nlohmann::json;

// What a browser gets back for one raw request: everything until the
// listener closes the connection (empty when it answers nothing).
std::string browse(std::uint16_t port, const std::string& raw) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  // Closing only the sending side lets the listener see the end of the input while this socket can
  // still read a reply.
  if (raw.empty()) socket.shutdown(asio::ip::tcp::socket::shutdown_send);  // says nothing, then leaves
  else asio::write(socket, asio::buffer(raw));
  std::string reply;
  boost::system::error_code ec;
  // The read goes on until the connection ends, which asio reports as an error. The code is
  // ignored because reply keeps whatever arrived before that.
  asio::read(socket, asio::dynamic_buffer(reply), ec);
  return reply;
}

std::string get(std::string_view target) { return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

class AuthGoogleTest : public orvane::testing::AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    harness.shell.accepted_schemes = {"https"};
  }
  // The callbacks in these tests must send back this state, st-1, to be taken as the answer to the
  // sign-in.
  void script_start() {
    cloud.on_json("GET", "/auth/google/start", 200,
                  {{"authorization_url", "https://accounts.example.test/o"}, {"state", "st-1"}});
  }
  // The browser thread uses this fixture and appends to replies, so it has to finish before the
  // fixture is taken down. The future is not valid in tests where no address was opened.
  void TearDown() override {
    if (browser.valid()) browser.wait();
    AuthTest::TearDown();
  }

  // The browser's visits once the URL is opened, each a raw request; the
  // replies are kept in order.
  void browser_visits(std::vector<std::string> requests) {
    harness.shell.on_open_url = [this, requests](std::string) {
      auto start = cloud.requests("GET", "/auth/google/start").back();
      auto redirect = FakeCloud::query_param(start, "redirect_uri");
      auto port = static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
      // The visits run on their own thread, so the sign-in can go on and answer them. The future
      // must be stored: one from std::async that is dropped blocks until its task ends, which
      // would hold up this callback.
      browser = std::async(std::launch::async, [this, port, requests] {
        for (const auto& r : requests) replies.push_back(browse(port, r));
      });
    };
  }

  std::int64_t exp = now_unix_seconds() + 3600;
  std::future<void> browser;
  std::vector<std::string> replies;
};

TEST_F(AuthGoogleTest, SignsInWithPkceIgnoringOtherRequestsAndWrongStates) {
  script_start();
  cloud.on_json("POST", "/auth/google/exchange", 200, FakeCloud::token_answer("g-1", "g@example.test", exp));
  // Only the last of the four visits may end the wait. Its first code decodes to a blank and is
  // passed over, so the second one, c%2B1, counts and is exchanged as c+1.
  browser_visits({get("/favicon.ico"), "", get("/oauth/google?code=c-1&state=wrong"),
                  get("/oauth/google?code=%20&state=st-1&code=c%2B1")});
  auto answer = call("auth_google_login");
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["user_id"], "g-1");
  // The sign-in can return before the browser thread has stored its last page, so replies is read
  // only after this wait.
  browser.wait();
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[0], "");  // the icon request is closed unanswered
  EXPECT_EQ(replies[1], "");
  EXPECT_TRUE(replies[2].starts_with("HTTP/1.1 400 Bad Request\r\n")) << replies[2];
  EXPECT_NE(replies[2].find("这不是当前登录请求"), std::string::npos);
  EXPECT_TRUE(replies[3].starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                                     "Cache-Control: no-store\r\nConnection: close\r\n\r\n<!doctype html>"));

  auto start = cloud.requests("GET", "/auth/google/start").at(0);
  EXPECT_EQ(start.header("Accept"), "application/json");
  EXPECT_EQ(FakeCloud::query_param(start, "client"), "desktop");
  EXPECT_EQ(FakeCloud::query_param(start, "code_challenge_method"), "S256");
  auto redirect = FakeCloud::query_param(start, "redirect_uri");
  EXPECT_TRUE(redirect.starts_with("http://127.0.0.1:") && redirect.ends_with("/oauth/google")) << redirect;
  EXPECT_EQ(harness.shell.tried_urls, std::vector<std::string>{"https://accounts.example.test/o"});

  auto exchange = json::parse(cloud.requests("POST", "/auth/google/exchange").at(0).body);
  // The exact count makes an additional field in the exchange body fail the test, besides the five
  // checked below.
  EXPECT_EQ(exchange.size(), 5u);
  EXPECT_EQ(exchange["client"], "desktop");
  EXPECT_EQ(exchange["code"], "c+1");
  EXPECT_EQ(exchange["state"], "st-1");
  // The exchange has to repeat the redirect address of the start request unchanged.
  EXPECT_EQ(exchange["redirect_uri"], redirect);
  auto verifier = exchange["code_verifier"].get<std::string>();
  auto digest = orvane::util::sha256(verifier);
  // Ties the two requests together: the challenge sent at the start must be the base64url form of
  // the SHA-256 of the verifier that is revealed only in the exchange.
  EXPECT_EQ(FakeCloud::query_param(start, "code_challenge"), orvane::auth::base64url_encode(digest));
  EXPECT_EQ(settings().user_id, "g-1");
  // 604800 seconds are seven days, far beyond the one-hour exp in the token answer, so the
  // session's end does not come from that value. Five seconds are allowed for the time the test
  // itself takes.
  EXPECT_GE(*settings().auth_session_expires_at, now_unix_seconds() + 604800 - 5);
}

// Declining is an ordinary outcome: the command succeeds with null. The browser's connection is
// closed without a page, and no exchange is attempted.
TEST_F(AuthGoogleTest, ARefusedConsentIsNullAndStoresNothing) {
  script_start();
  browser_visits({get("/oauth/google?error=access_denied&state=st-1")});
  auto answer = call("auth_google_login");
  ASSERT_TRUE(answer.ok);
  EXPECT_TRUE(answer.value.is_null());
  browser.wait();
  EXPECT_EQ(replies.at(0), "");
  EXPECT_TRUE(cloud.requests("POST", "/auth/google/exchange").empty());
  EXPECT_FALSE(settings().device_token.has_value());
}

TEST_F(AuthGoogleTest, CallbackFailuresAreFaults) {
  script_start();
  struct Case {
    const char* target;
    const char* code;
    const char* source_kind;
  };
  // The first callback has the right state and a code, but its error still wins. The second has no
  // query at all.
  for (auto c : {Case{"/oauth/google?error=server_error&state=st-1&code=x", "OVX-AUTH-1008", "oauthCallback"},
                 Case{"/oauth/google", "OVX-AUTH-1008", "oauthCallback"}}) {
    browser_visits({get(c.target)});
    auto answer = call("auth_google_login");
    EXPECT_EQ(fault_code(answer), c.code) << c.target;
    EXPECT_EQ(events->last_fault()["source_kind"], c.source_kind);
    EXPECT_EQ(events->last_fault()["operation"], "auth.google.callback");
    // The thread must be done before replies is cleared for the next round, since it appends to
    // the same vector.
    browser.wait();
    replies.clear();
  }
}

TEST_F(AuthGoogleTest, StartAndExchangeFailuresKeepTheirStatus) {
  struct Case {
    orvane::fakes::Reply reply;
    const char* code;
    std::string http_status;
  };
  // The last three answers have status 200 but are refused for their content: a repeated key, text
  // after the object, and an address with a file scheme. Their fault still reports the status 200.
  const Case cases[] = {
      {FakeCloud::json(408, json::object()), "OVX-NET-2002", "408"},
      {FakeCloud::json(500, json::object()), "OVX-CLOUD-2101", "500"},
      {FakeCloud::json(401, json::object()), "OVX-AUTH-1008", "401"},
      {FakeCloud::raw(200, R"({"authorization_url":"https://a","state":"s","state":"t"})"), "OVX-CLOUD-2102", "200"},
      {FakeCloud::raw(200, R"({"authorization_url":"https://a","state":"s"} x)"), "OVX-CLOUD-2102", "200"},
      {FakeCloud::json(200, {{"authorization_url", "file:///etc/passwd"}, {"state", "s"}}), "OVX-CLOUD-2102", "200"},
  };
  // All replies are queued first and each sign-in is expected to use the next one, so both loops
  // must go through the cases in the same order.
  for (const auto& c : cases) cloud.on("GET", "/auth/google/start", c.reply);
  for (const auto& c : cases) {
    auto answer = call("auth_google_login");
    EXPECT_EQ(fault_code(answer), c.code);
    EXPECT_EQ(events->last_fault()["operation"], "auth.google.start");
    EXPECT_EQ(events->last_fault()["http_status"], c.http_status);
  }
  // Each failure has to come before the shell is asked to open an address, the one with the file
  // scheme included.
  EXPECT_TRUE(harness.shell.tried_urls.empty());
}

TEST_F(AuthGoogleTest, AnExchangeRefusedWith401SignsOutLocally) {
  // Without a stored sign-in to begin with, the final check for a missing device token would prove
  // nothing.
  signed_in(exp);
  script_start();
  cloud.on_json("POST", "/auth/google/exchange", 401, {{"detail", "x"}});
  browser_visits({get("/oauth/google?code=c&state=st-1")});
  auto answer = call("auth_google_login");
  EXPECT_EQ(fault_code(answer), "OVX-AUTH-1008");
  EXPECT_EQ(events->last_fault()["operation"], "auth.google.exchange");
  EXPECT_FALSE(settings().device_token.has_value());
}

TEST(GoogleCallbackTest, ReadsTheQueryOfTheRequestLine) {
  using E = GoogleCallbackError;
  struct Case {
    const char* request;
    std::variant<std::string, E> result;
  };
  // The path is not looked at here, as the /other row shows; is_google_callback_request decides on
  // that. An error parameter beats a code, a code without a matching state is a mismatch, and "+"
  // decodes to a blank, which counts as no code. A request without any query is a missing code,
  // not a mismatch.
  const Case cases[] = {
      {"GET /oauth/google?code=abc&state=s HTTP/1.1\r\n", std::string("abc")},
      {"GET /other?code=abc&state=s HTTP/1.1", std::string("abc")},
      {"GET /oauth/google?state=s&code=%20&code=x%2By HTTP/1.1", std::string("x+y")},
      {"GET /oauth/google?code=abc&state=t HTTP/1.1", E::StateMismatch},
      {"GET /oauth/google?code=abc HTTP/1.1", E::StateMismatch},
      {"GET /oauth/google?error=access_denied&state=s HTTP/1.1", E::AccessDenied},
      {"GET /oauth/google?error=access_denied&code=c&state=s", E::AccessDenied},
      {"GET /oauth/google?error=x&code=c&state=s", E::ProviderError},
      {"GET /oauth/google?state=s&code=+", E::MissingCode},
      {"GET /oauth/google HTTP/1.1", E::MissingCode},
      {"GET", E::MissingCode},
      {"", E::MissingCode},
  };
  for (const auto& c : cases) {
    auto result = extract_google_callback_result(c.request, std::string_view("s"));
    if (auto* code = std::get_if<std::string>(&c.result)) {
      ASSERT_TRUE(result.has_value()) << c.request;
      EXPECT_EQ(*result, *code);
    } else {
      ASSERT_FALSE(result.has_value()) << c.request;
      EXPECT_EQ(result.error(), std::get<E>(c.result)) << c.request;
    }
  }
  // The method must be GET and the path must match as a whole, so /oauth/googlex is not accepted
  // as a longer form.
  EXPECT_TRUE(is_google_callback_request("GET /oauth/google?x HTTP/1.1"));
  EXPECT_FALSE(is_google_callback_request("POST /oauth/google?x HTTP/1.1"));
  EXPECT_FALSE(is_google_callback_request("GET /oauth/googlex?x HTTP/1.1"));
  EXPECT_FALSE(is_google_callback_request("GET /favicon.ico HTTP/1.1"));
}

TEST(GoogleCallbackTest, PkceVerifierAndChallengeHaveTheirLengths) {
  auto verifier = orvane::auth::pkce::make_verifier();
  EXPECT_EQ(verifier.size(), 64u);
  EXPECT_EQ(verifier.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(orvane::auth::pkce::make_verifier(), verifier);
  auto challenge = orvane::auth::pkce::code_challenge(verifier);
  ASSERT_TRUE(challenge.has_value());
  // A SHA-256 digest has 256 bits; at six bits a character, without padding, that makes 43
  // characters.
  EXPECT_EQ(challenge->size(), 43u);
  // Tests both edges of the allowed range: 42 and 129 characters are refused, 43 and 128 are
  // accepted.
  for (std::size_t n : {42u, 129u}) {
    auto refused = orvane::auth::pkce::code_challenge(std::string(n, 'a'));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().detail(), "PKCE verifier 长度不合法");
  }
  for (std::size_t n : {43u, 128u}) EXPECT_TRUE(orvane::auth::pkce::code_challenge(std::string(n, 'a')).has_value());
  // Trailing slashes of the base address are dropped, so no empty path segment arises, and the
  // redirect address is percent-encoded to fit into a query value.
  EXPECT_EQ(build_google_start_url("https://c//", "http://127.0.0.1:5/oauth/google", "a-b"),
            "https://c/auth/google/start?client=desktop&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Foauth%2Fgoogle"
            "&code_challenge=a-b&code_challenge_method=S256");
}

// Every connection is read on its own: a silent one, whose read limit is
// longer than the whole wait, delays the callback not at all.
TEST(GoogleCallbackTest, ASilentConnectionDelaysNotTheCallback) {
  orvane::runtime::Runtime rt(2, 1);
  auto listener = orvane::storage::testing::run_task(rt, bind_google_callback(rt.executor()));
  ASSERT_TRUE(listener) << listener.error().display();
  const auto port = listener->port();
  auto waiting =
      orvane::storage::testing::start_task(rt, wait_for_google_callback(*listener, "s", std::chrono::seconds(3)));
  asio::io_context io;
  asio::ip::tcp::socket silent(io);
  // This connection comes first and stays open to the end of the test. A listener that read one
  // connection at a time would be stuck on it when the real callback arrives.
  silent.connect({asio::ip::address_v4::loopback(), port});
  asio::ip::tcp::socket browser(io);
  browser.connect({asio::ip::address_v4::loopback(), port});
  asio::write(browser, asio::buffer(std::string_view("GET /oauth/google?code=the-code&state=s HTTP/1.1\r\n\r\n")));
  std::string page;
  boost::system::error_code ec;
  asio::read(browser, asio::dynamic_buffer(page), ec);
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page;
  auto outcome = waiting.get();
  ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
  EXPECT_EQ(std::get<std::string>(outcome), "the-code");
}

TEST(GoogleCallbackTest, NoCallbackByTheDeadlineTimesOutAndClosesThePort) {
  orvane::runtime::Runtime rt(2, 1);
  auto listener = orvane::storage::testing::run_task(rt, bind_google_callback(rt.executor()));
  ASSERT_TRUE(listener) << listener.error().display();
  auto port = listener->port();
  auto waiting = orvane::storage::testing::start_task(
      rt, wait_for_google_callback(*listener, "s", std::chrono::milliseconds(300)));
  // A silent connection does not hold the wait past its deadline.
  asio::io_context io;
  asio::ip::tcp::socket idle(io);
  idle.connect({asio::ip::address_v4::loopback(), port});
  // The port may be probed only after the wait has ended. The listener is still in scope then, so
  // it must be the wait that closes the port.
  auto outcome = waiting.get();
  ASSERT_TRUE(std::holds_alternative<GoogleCallbackError>(outcome));
  EXPECT_EQ(std::get<GoogleCallbackError>(outcome), GoogleCallbackError::TimedOut);
  auto fault = google_callback_fault(GoogleCallbackError::TimedOut);
  EXPECT_EQ(orvane::contracts::desktop_fault::as_str(fault.code()), "OVX-NET-2002");
  asio::ip::tcp::socket late(io);
  boost::system::error_code ec;
  // A refusal is the expected result, so the error code form is used; the other form would throw.
  late.connect({asio::ip::address_v4::loopback(), port}, ec);
  EXPECT_TRUE(ec) << "the port is still open";
}

}  // namespace

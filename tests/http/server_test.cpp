/*
 * Runs real HTTP servers on loopback ports and checks, with blocking clients, what comes back over
 * the wire and when connections end. The fixture owns the runtime on which servers and handler
 * coroutines run, while the clients block the test's own thread or a std::async one. RawConnection
 * parses HTTP answers; RawSocket works on bare bytes and tells a closed connection from one still
 * open, which the deadline and capacity tests depend on. Those tests mostly use connection
 * handlers that read a line and echo it, and one of the handlers also calls prove().
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "fakes/block_on.hpp"
#include "http/server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
namespace http = orvane::http;
using tcp = asio::ip::tcp;
using orvane::fakes::block_on;
using orvane::runtime::Task;
using namespace std::chrono_literals;

// Waits on a timer bound to the calling coroutine's executor, so the coroutine is suspended and
// its thread stays free for other connections.
Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

http::ServerResponse text(int status, std::string body) {
  http::ServerResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// A plain blocking client: raw bytes out, one parsed response back.
class RawConnection {
 public:
  // Connects at once and throws boost::system::system_error when the port refuses. The stop test
  // relies on that throw to show that nothing listens any more.
  explicit RawConnection(std::uint16_t port) : socket_(io_) {
    socket_.connect({asio::ip::address_v4::loopback(), port});
  }

  void write(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

  // The next response, or the error that ended the connection instead.
  std::variant<bhttp::response<bhttp::string_body>, beast::error_code> read() {
    bhttp::response<bhttp::string_body> res;
    beast::error_code ec;
    // The read may take in more bytes than one response needs. They stay in buffer_ for the next
    // call, so the buffer has to live as long as the connection.
    bhttp::read(socket_, buffer_, res, ec);
    if (ec) return ec;
    return res;
  }

  // Sends one GET and waits for its answer. A read error is recorded as a test failure without
  // ending the test, and the caller gets an empty response, so its own body check fails as well.
  bhttp::response<bhttp::string_body> get(std::string_view target) {
    write(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", target));
    auto res = read();
    if (auto* ec = std::get_if<beast::error_code>(&res)) ADD_FAILURE() << ec->message();
    return std::holds_alternative<beast::error_code>(res) ? bhttp::response<bhttp::string_body>{}
                                                          : std::get<0>(std::move(res));
  }

 private:
  // Declared before socket_ because members are built in declaration order and destroyed in
  // reverse: the socket needs its io_context at both ends.
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

class HttpServerTest : public ::testing::Test {
 protected:
  // Starts a server on the fixture's runtime. EXPECT_TRUE does not stop the test, so a failed
  // start comes back as null and callers assert on the pointer before using it.
  std::unique_ptr<http::Server> start(http::ServerOptions options, http::Handler handler) {
    auto server = http::Server::start(rt.executor(), options, std::move(handler));
    EXPECT_TRUE(server) << server.error().display();
    return server ? std::move(*server) : nullptr;
  }

  // As a fixture member it outlives the servers held in test bodies, since a test's locals are
  // destroyed before the fixture.
  orvane::runtime::Runtime rt{2};
};

// Two servers with default options must get different, non-zero ports, and the tag in each body
// shows which of them answered. An exception in a handler has to reach the client as a 500.
TEST_F(HttpServerTest, EphemeralPortsAndHandlerFailures) {
  auto handler_for = [](std::string tag) {
    // A coroutine lambda reads its captures through the closure object, so the closure holding tag
    // has to stay alive until the coroutine ends, not just until the call returns.
    return [tag](http::ServerRequest req) -> Task<http::ServerResponse> {
      if (req.path() == "/throw") throw std::runtime_error("handler bug");
      co_return text(200, tag + " " + req.method + " " + req.target);
    };
  };
  auto a = start({}, handler_for("a"));
  auto b = start({}, handler_for("b"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->port(), 0);
  EXPECT_NE(a->port(), b->port());

  EXPECT_EQ(RawConnection(a->port()).get("/x?q=1").body(), "a GET /x?q=1");
  EXPECT_EQ(RawConnection(b->port()).get("/y").body(), "b GET /y");
  EXPECT_EQ(RawConnection(a->port()).get("/throw").result_int(), 500u);
}

// Sends each request over a new connection and compares both the status and the number of handler
// calls, so a refusal that still ran the handler would fail.
TEST_F(HttpServerTest, RefusedRequestsNeverReachTheHandler) {
  // Atomic because the handler runs on the runtime's threads while the test thread reads it. It is
  // declared before the server so that it outlives the handler that refers to it.
  std::atomic<int> calls = 0;
  auto server = start({.max_body_bytes = 1024}, [&](http::ServerRequest req) -> Task<http::ServerResponse> {
    ++calls;
    co_return text(200, std::to_string(req.body.size()));
  });
  ASSERT_TRUE(server);

  auto sized = [](std::size_t n) {
    return fmt::format("POST /in HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n{}", n, std::string(n, 'x'));
  };
  // Sends the body as a single chunk with its size in hex, then the closing zero chunk; 2000 bytes
  // go out as "7d0". No total length is declared, so the server learns that the body is too big
  // only while reading it.
  auto chunked = [](std::size_t n) {
    return fmt::format("POST /in HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n", n,
                       std::string(n, 'x'));
  };
  struct Case {
    std::string name;
    std::string bytes;
    unsigned status;
    int handler_calls;
  };
  // The cap is inclusive: 1024 bytes pass and 1025 are refused. In the case with no body sent, the
  // 413 has to come from the head alone, as a server waiting for the 99999999 bytes would leave
  // this client blocked.
  const std::vector<Case> cases = {
      {"at the cap", sized(1024), 200, 1},
      {"declared over the cap", sized(1025), 413, 0},
      {"declared far over, body not sent", "POST /in HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999\r\n\r\n", 413, 0},
      {"chunked over the cap", chunked(2000), 413, 0},
      {"malformed request line", "NOT HTTP AT ALL\r\n\r\n", 400, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls = 0;
    RawConnection conn(server->port());
    conn.write(c.bytes);
    auto res = conn.read();
    ASSERT_TRUE(std::holds_alternative<bhttp::response<bhttp::string_body>>(res));
    const auto& answer = std::get<0>(res);
    EXPECT_EQ(answer.result_int(), c.status);
    // The handler counts before it makes its answer, so the count is settled once a 200 has been
    // read.
    EXPECT_EQ(calls, c.handler_calls);
    // A refused request may leave body bytes unread, and on a reused connection those would be
    // taken for the start of the next request.
    if (c.status != 200) {
      EXPECT_FALSE(answer.keep_alive());
    }
  }
}

// Sends two requests over one connection and checks whether the second is answered. The first
// answer must already announce the keep_alive option, even where the idle timeout later ends the
// connection.
TEST_F(HttpServerTest, KeepAliveOrOneResponsePerConnection) {
  struct Case {
    std::string name;
    bool keep_alive;
    std::chrono::milliseconds idle_timeout;
    std::chrono::milliseconds wait_before_second;
    bool second_answered;
  };
  const std::vector<Case> cases = {
      {"keep-alive", true, 60s, 0ms, true},
      {"one response per connection", false, 60s, 0ms, false},
      {"idle keep-alive connection times out", true, 100ms, 500ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = start({.idle_timeout = c.idle_timeout, .keep_alive = c.keep_alive},
                        [](http::ServerRequest) -> Task<http::ServerResponse> { co_return text(200, "ok"); });
    ASSERT_TRUE(server);
    RawConnection conn(server->port());
    auto first = conn.get("/");
    EXPECT_EQ(first.body(), "ok");
    EXPECT_EQ(first.keep_alive(), c.keep_alive);
    // Only the third case waits: 500 ms against an idle timeout of 100 ms, so the server should
    // have closed before the second request is written.
    std::this_thread::sleep_for(c.wait_before_second);
    beast::error_code ignored;
    try {
      // Success here proves nothing either, since the kernel can accept bytes for a connection
      // that the peer has already closed.
      conn.write("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    } catch (const std::exception&) {
      // a peer that already closed may refuse the write; the read below tells
    }
    auto second = conn.read();
    EXPECT_EQ(std::holds_alternative<bhttp::response<bhttp::string_body>>(second), c.second_answered);
  }
}

// Stops the server while one connection is idle and another is inside its handler. The running
// answer must arrive whole, the idle connection must be closed and new connections must be
// refused.
TEST_F(HttpServerTest, StopLetsInFlightAnswersFinishAndClosesTheRest) {
  std::promise<void> entered;
  auto server = start({.keep_alive = true}, [&](http::ServerRequest req) -> Task<http::ServerResponse> {
    if (req.path() == "/slow") {
      // A promise can be set only once, so this test may send just one "/slow" request.
      entered.set_value();
      co_await sleep_for(300ms);
      co_return text(200, "finished");
    }
    co_return text(200, "fast");
  });
  ASSERT_TRUE(server);
  const auto port = server->port();

  RawConnection idle(port);
  // The answer is read but the connection stays open under keep-alive, which makes it the idle one
  // that stop() has to close.
  EXPECT_EQ(idle.get("/fast").body(), "fast");

  // Runs on its own thread because get() blocks until the answer comes, and stop() has to be
  // called in the meantime.
  auto slow = std::async(std::launch::async, [port] { return RawConnection(port).get("/slow"); });
  // Without this wait, stop() could run before the slow request reached its handler, and there
  // would be no running answer to test.
  entered.get_future().wait();
  // The 10 s allowance is far more than the handler's 300 ms, so the answer has time to finish.
  block_on(rt, server->stop(10s));

  auto answer = slow.get();
  EXPECT_EQ(answer.body(), "finished");
  // The server was started with keep-alive on, yet an answer finished during the stop must tell
  // the client that the connection ends.
  EXPECT_FALSE(answer.keep_alive());
  EXPECT_TRUE(std::holds_alternative<beast::error_code>(idle.read()));
  // The braces matter: RawConnection(port); as a statement would declare a variable named port
  // instead of making a connection.
  EXPECT_THROW(RawConnection{port}, boost::system::system_error);
}

// A handler can answer with an upgrade hook instead of a page, and the hook then owns the socket.
// This one runs a WebSocket echo, while other paths on the same server still get ordinary
// responses.
TEST_F(HttpServerTest, UpgradeHookTakesTheSocketForAWebSocket) {
  auto server = start({.keep_alive = true}, [](http::ServerRequest req) -> Task<http::ServerResponse> {
    // path() leaves the query out, so the client's "/ws?token=t" matches here, while req.target
    // still carries the whole string for the handshake.
    if (req.path() != "/ws") co_return text(200, "page");
    http::ServerResponse res;
    // Captures the request by value because the hook runs after this handler has returned its
    // response.
    res.upgrade = [req](tcp::socket socket) -> Task<void> {
      websocket::stream<beast::tcp_stream> ws(std::move(socket));
      // The server has already read the upgrade request off the socket, so it is rebuilt here and
      // passed to async_accept, which would otherwise wait for a second one. 11 means HTTP/1.1.
      bhttp::request<bhttp::empty_body> upgrade{bhttp::verb::get, req.target, 11};
      // insert keeps repeated header names as separate fields, where set would replace the earlier
      // value.
      for (const auto& h : req.headers) upgrade.insert(h.name, h.value);
      auto [ec] = co_await ws.async_accept(upgrade, asio::as_tuple(asio::use_awaitable));
      while (!ec) {
        // A new buffer for each message, since async_read appends and a shared one would echo
        // earlier messages again.
        beast::flat_buffer buffer;
        std::size_t n = 0;
        std::tie(ec, n) = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        // Answers in the kind of frame that was received, text or binary.
        ws.text(ws.got_text());
        std::tie(ec, n) = co_await ws.async_write(buffer.data(), asio::as_tuple(asio::use_awaitable));
      }
    };
    co_return res;
  });
  ASSERT_TRUE(server);
  EXPECT_EQ(RawConnection(server->port()).get("/").body(), "page");

  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::address_v4::loopback(), server->port()});
  ws.handshake("127.0.0.1:" + std::to_string(server->port()), "/ws?token=t");
  for (std::string message : {"hello", "second message"}) {
    ws.write(asio::buffer(message));
    beast::flat_buffer echo;
    ws.read(echo);
    EXPECT_EQ(beast::buffers_to_string(echo.data()), message);
  }
  // Waits for the server's closing frame. On the server, the pending async_read answers the close
  // and then reports an error, which ends the echo loop.
  ws.close(websocket::close_code::normal);
}

// A raw client for the connection handlers: bytes out, and everything the
// server sends until it closes, or nothing when it keeps the connection open
// past `limit`.
class RawSocket {
 public:
  explicit RawSocket(std::uint16_t port) : socket_(io_) { socket_.connect({asio::ip::address_v4::loopback(), port}); }

  // Reports a failed write as false instead of throwing, since the trickle test expects the server
  // to close while it is still sending.
  bool send(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
    return !ec;
  }

  // What came until the server closed the connection, or nothing when it was
  // still open after `limit`. Polled, since Asio's blocking read waits on past
  // a receive time-out.
  std::optional<std::string> until_closed(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string got;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd ready{socket_.native_handle(), POLLIN, 0};
      // The time left is worked out again for each round, so bytes that keep arriving cannot
      // stretch the limit. Whatever was gathered is dropped when the limit passes.
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      std::array<char, 4096> chunk;
      const ssize_t n = ::recv(socket_.native_handle(), chunk.data(), chunk.size(), 0);
      // Zero is an orderly close and a negative result an error such as a reset; both count as
      // closed. An empty string therefore means closed without a byte, which differs from nullopt
      // for still open.
      if (n <= 0) return got;
      got.append(chunk.data(), static_cast<std::size_t>(n));
    }
  }

  // Exactly `count` bytes, or what came before the connection ended or 5 s passed.
  std::string until_bytes(std::size_t count) {
    timeval tv{5, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got(count, '\0');
    boost::system::error_code ec;
    // The read returns how many bytes arrived even when it ends in an error. Cutting the string to
    // that count removes the unused zero bytes, so a short answer fails the caller's comparison.
    got.resize(asio::read(socket_, asio::buffer(got), ec));
    return got;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

// One line, or nothing when the read ended first.
Task<std::optional<std::string>> read_line(http::Connection& connection) {
  std::string line;
  std::array<char, 64> chunk;
  // A line may arrive over several reads of up to 64 bytes. The result keeps its newline, along
  // with anything that came after it in the same read.
  while (line.find('\n') == std::string::npos) {
    auto [ec, n] = co_await connection.read_some(asio::buffer(chunk));
    line.append(chunk.data(), n);
    // An error yields nothing even when bytes came with it, so a partial line is never returned.
    if (ec) co_return std::nullopt;
  }
  co_return line;
}

// One line in, "echo" and the line out; a read that times out says so.
Task<void> echo_line(http::Connection& connection) {
  auto line = co_await read_line(connection);
  // Nothing is written when no line came, so a silent client sees its connection close with an
  // empty string.
  if (line) (void)co_await connection.write("echo " + *line);
}

// One line in, proven, "echo" and the line out, and then open until the peer closes.
Task<void> prove_and_hold(http::Connection& connection) {
  auto line = co_await read_line(connection);
  if (!line) co_return;
  // Proves before echoing, so a client that has read the echo knows its connection already counts
  // as proven. The capacity test depends on this order.
  connection.prove();
  // A true result from write is an error, so the handler gives up.
  if (co_await connection.write("echo " + *line)) co_return;
  std::array<char, 64> chunk;
  // Later bytes are read and dropped. Returning here would end the handler, and with it the open
  // connection that the tests want to hold.
  for (;;) {
    auto [ec, n] = co_await connection.read_some(asio::buffer(chunk));
    if (ec) co_return;
  }
}

// Reads exactly the echo of `line`.
bool echoed(RawSocket& socket, std::string_view line) {
  // The 5 is the length of "echo ", so "hi\n" must bring back 8 bytes. The line has to end in a
  // newline, or the handler keeps waiting for one.
  return socket.send(line) && socket.until_bytes(5 + line.size()) == "echo " + std::string(line);
}

TEST_F(HttpServerTest, AtTheCapTheOldestUnprovenGivesWayAndProvenOnesKeepTheirPlace) {
  // A proof deadline longer than the test: only making room closes a silent one.
  auto server = http::Server::start(rt.executor(), {.idle_timeout = 30s, .max_connections = 3, .proof_timeout = 60s},
                                    &prove_and_hold);
  ASSERT_TRUE(server) << server.error().display();
  const auto port = (*server)->port();
  // Held by pointer because an io_context can be neither copied nor moved, and so neither can a
  // RawSocket.
  std::vector<std::unique_ptr<RawSocket>> silent;
  // They connect in order, so index 0 is the oldest, and together they fill all three places.
  for (int i = 0; i < 3; ++i) silent.push_back(std::make_unique<RawSocket>(port));
  // A newcomer gets in at once, on its first try, and the oldest silent one goes.
  RawSocket fourth(port);
  EXPECT_TRUE(echoed(fourth, "hi\n")) << "the newcomer was not let in";
  EXPECT_EQ(silent[0]->until_closed(5s), std::optional<std::string>("")) << "the oldest silent one was kept";
  EXPECT_EQ(silent[2]->until_closed(100ms), std::nullopt) << "a younger silent one was closed instead";

  // The others prove themselves: now all three places are proven and a
  // newcomer is turned away while they all stay.
  ASSERT_TRUE(echoed(*silent[1], "a\n"));
  ASSERT_TRUE(echoed(*silent[2], "b\n"));
  // The places now belong to silent[1], silent[2] and fourth, all proven, so there is nobody to
  // close in favour of this one.
  RawSocket fifth(port);
  EXPECT_EQ(fifth.until_closed(5s), std::optional<std::string>("")) << "a proven connection gave its place up";
  EXPECT_EQ(silent[1]->until_closed(100ms), std::nullopt);
}

// Covers both kinds of server, the one given a connection handler and the one given a request
// handler.
TEST_F(HttpServerTest, AConnectionThatDoesNotProveItselfEndsAtTheProofDeadline) {
  for (bool framed : {false, true}) {
    // The idle timeout of 30 s lies far beyond the 5 s that the client waits, so a close within
    // that wait has to come from the 300 ms proof deadline.
    const http::ServerOptions options{.idle_timeout = 30s, .proof_timeout = 300ms};
    auto server = framed ? http::Server::start(rt.executor(), options, &prove_and_hold)
                         : http::Server::start(rt.executor(), options, [](http::ServerRequest) -> Task<http::ServerResponse> {
                             co_return text(200, "ok");
                           });
    ASSERT_TRUE(server) << server.error().display();
    RawSocket silent((*server)->port());
    EXPECT_EQ(silent.until_closed(5s), std::optional<std::string>("")) << "framed: " << framed;
    // A proven one stays past it.
    if (framed) {
      RawSocket proven((*server)->port());
      ASSERT_TRUE(echoed(proven, "x\n"));
      // 800 ms is well past the 300 ms deadline, so a connection still open by then was released
      // from it by prove().
      EXPECT_EQ(proven.until_closed(800ms), std::nullopt) << "a proven connection was held to the proof deadline";
    }
  }
}

TEST_F(HttpServerTest, SilentAndTricklingConnectionsEndAtTheirDeadlines) {
  auto server = http::Server::start(rt.executor(), {.read_timeout = 1s, .idle_timeout = 300ms}, &echo_line);
  ASSERT_TRUE(server) << server.error().display();
  const auto port = (*server)->port();
  RawSocket silent(port);
  EXPECT_EQ(silent.until_closed(), std::optional<std::string>("")) << "nothing came for the idle deadline";
  // A byte every 100 ms never waits the idle deadline, but the request as a
  // whole has its read deadline.
  RawSocket trickle(port);
  bool closed = false;
  // No newline is ever sent, so read_line cannot finish. Each round lasts about 100 ms, under the
  // 300 ms idle timeout, and 100 rounds give some 10 s for the 1 s read deadline to take effect.
  for (int i = 0; i < 100 && !closed; ++i) {
    closed = !trickle.send("x") || trickle.until_closed(100ms).has_value();
  }
  EXPECT_TRUE(closed) << "a trickling request was held past its read deadline";
}

}  // namespace

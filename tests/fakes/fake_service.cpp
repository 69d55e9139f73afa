// Routing, recording and scripted replies of the fake service. The state is
// shared with the handler so a request still in flight when the fake goes away
// touches nothing freed.
#include "fakes/fake_service.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <map>
#include <mutex>
#include <stdexcept>

namespace orvane::fakes {

namespace asio = boost::asio;

// One instance is shared by the fake and its request handler, and `mu` guards every member.
// `served` counts the scripted replies already given per method and path.
struct FakeService::State {
  mutable std::mutex mu;
  // A vector here holds at least one reply, because only on() creates the entry and it appends at
  // once; the index arithmetic in the handler relies on that.
  std::map<std::pair<std::string, std::string>, std::vector<Reply>> routes;
  std::map<std::pair<std::string, std::string>, http::Handler> handlers;
  http::Handler fallback;
  std::map<std::pair<std::string, std::string>, std::size_t> served;
  std::vector<http::ServerRequest> received;
  std::size_t finished_streams = 0;
};

runtime::Task<void> sleep_for(std::chrono::milliseconds d) {
  if (d.count() <= 0) co_return;
  // The timer runs on the awaiting coroutine's own executor, so a pause suspends that coroutine
  // and does not block the thread.
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

Reply Reply::sse(std::vector<Chunk> chunks) {
  Reply r;
  r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  // An empty list leaves `chunks` empty, so the handler then sends the empty fixed body and counts
  // no finished stream.
  r.chunks = std::move(chunks);
  return r;
}

Reply Reply::chunked(const std::string& body) {
  Reply r;
  // The + 1 keeps the step above zero and rounds the pieces up: 10 bytes give step 4 and chunks of
  // 4, 4 and 2. Very short bodies give fewer pieces, as 1 byte makes one chunk.
  const std::size_t step = body.size() / 3 + 1;
  for (std::size_t at = 0; at < body.size(); at += step) r.chunks.push_back({body.substr(at, step)});
  // Without this chunk the handler would see an empty list and choose the fixed body over the
  // stream.
  if (body.empty()) r.chunks.push_back({""});
  return r;
}

FakeService::FakeService(asio::any_io_executor executor, http::ServerOptions options)
    : state_(std::make_shared<State>()) {
  auto handler = [state = state_](http::ServerRequest request) -> runtime::Task<http::ServerResponse> {
    Reply reply{.status = 404, .body = "no route"};
    http::Handler handler;
    {
      // The lock covers only the choice of answer and the recording. It is released before the
      // first co_await, since a suspended coroutine holding it would block other requests and the
      // test's own calls.
      std::lock_guard lk(state->mu);
      auto key = std::make_pair(request.method, std::string(request.path()));
      if (auto h = state->handlers.find(key); h != state->handlers.end()) {
        handler = h->second;
        // Recorded as a copy, because the request itself is still to be moved into the handler
        // after the lock is gone.
        state->received.push_back(request);
      } else if (auto it = state->routes.find(key); it != state->routes.end()) {
        auto& turn = state->served[key];
        // The index stops at the last reply: with two scripted replies, requests one to four get
        // 0, 1, 1, 1. A route's first request creates its counter at zero.
        reply = it->second[std::min(turn, it->second.size() - 1)];
        ++turn;
      } else if (state->fallback) {
        handler = state->fallback;
        state->received.push_back(request);
      }
      if (!handler) state->received.push_back(std::move(request));
    }
    if (handler) co_return co_await handler(std::move(request));
    co_await sleep_for(reply.delay);
    http::ServerResponse response{.status = reply.status, .headers = reply.headers, .body = reply.body};
    if (reply.drop) {
      response.upgrade = [](asio::ip::tcp::socket socket) -> runtime::Task<void> {
        boost::system::error_code ignored;
        socket.close(ignored);
        co_return;
      };
      co_return response;
    }
    if (!reply.chunks.empty()) {
      // The chunks are copied into the closure because `reply` is a local of this coroutine and is
      // gone once the response has been returned.
      response.stream = [state, chunks = reply.chunks](http::ChunkWriter& out) -> runtime::Task<void> {
        for (const auto& chunk : chunks) {
          co_await sleep_for(chunk.pause_before);
          // A failed write ends the stream before the counter, so a client that leaves early does
          // not raise finished_streams().
          if (!co_await out.write(chunk.data)) co_return;
        }
        std::lock_guard lk(state->mu);
        ++state->finished_streams;
      };
    }
    co_return response;
  };
  auto server = http::Server::start(executor, options, std::move(handler));
  // Throwing here means a constructed fake has a server, which port() and server() dereference
  // without a check.
  if (!server) throw std::runtime_error("fake service: " + server.error().display());
  server_ = std::move(*server);
}

FakeService::~FakeService() = default;

void FakeService::on(std::string method, std::string path, Reply reply) {
  std::lock_guard lk(state_->mu);
  // Appends, so a second call for the same route scripts its next answer and does not replace the
  // first.
  state_->routes[{std::move(method), std::move(path)}].push_back(std::move(reply));
}

void FakeService::on_call(std::string method, std::string path, http::Handler handler) {
  std::lock_guard lk(state_->mu);
  // Assigns, so the latest handler for a route replaces the earlier one.
  state_->handlers[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeService::on_cut_short(std::string method, std::string path, std::string body) {
  on_call(std::move(method), std::move(path), [body](http::ServerRequest) -> runtime::Task<http::ServerResponse> {
    http::ServerResponse raw;
    raw.upgrade = [body](asio::ip::tcp::socket socket) -> runtime::Task<void> {
      // A body of 9 bytes is announced as 9 but only 4 are sent, so the client is left waiting for
      // 5 more when the socket closes.
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body.substr(0, body.size() / 2);
      boost::system::error_code ec;
      // A write error goes into `ec` and does not throw, so the socket is still closed below if
      // the client has already left.
      co_await asio::async_write(socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
      // The half is read before the close is seen.
      co_await sleep_for(std::chrono::milliseconds(100));
      socket.close(ec);
    };
    co_return raw;
  });
}

void FakeService::otherwise(http::Handler handler) {
  std::lock_guard lk(state_->mu);
  state_->fallback = std::move(handler);
}

std::vector<http::ServerRequest> FakeService::requests() const {
  std::lock_guard lk(state_->mu);
  return state_->received;
}

std::size_t FakeService::finished_streams() const {
  std::lock_guard lk(state_->mu);
  return state_->finished_streams;
}

std::uint16_t FakeService::port() const { return server_->port(); }

std::string FakeService::url(std::string_view target) const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(target);
}

http::Server& FakeService::server() { return *server_; }

}  // namespace orvane::fakes

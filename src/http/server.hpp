// The loopback server behind every local endpoint of the back end and the
// tests' fakes, on 127.0.0.1. One coroutine per connection, every wait with a
// deadline, and a cap on the connections open at once, so that neither silent
// nor numerous clients hold the process's descriptors. A connection proves
// itself by a complete first request (a connection handler says when); until
// then it has the short proof deadline, and when the cap is reached the
// oldest unproven one is closed to make room for the newcomer. A proven
// connection is never closed for another; when all are proven, the newcomer
// is closed as soon as it is accepted. Two kinds of endpoint: an HTTP handler sees a
// fully read request (bodies over the cap are answered 413 without it) and
// answers with a buffered body, a chunked stream written over time, or by
// taking the socket over (a WebSocket upgrade); a connection handler frames
// the bytes itself, for an endpoint whose wire is its own, and reads and
// writes through the server's deadlines. Stopping closes the listener and
// idle connections at once and lets responses in flight finish.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "contracts/error.hpp"
#include "http/client.hpp"
#include "runtime/runtime.hpp"

namespace orvane::http {

struct ServerRequest {
  std::string method{};
  std::string target{};  // as sent: path and query
  Headers headers{};
  std::string body{};

  std::string_view path() const { return std::string_view(target).substr(0, target.find('?')); }
  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

// Writes the chunks of a streamed response body. `write` gives false once the
// peer is gone or the write timed out; the stream should then end.
class ChunkWriter {
 public:
  virtual ~ChunkWriter() = default;
  virtual runtime::Task<bool> write(std::string chunk) = 0;
};

struct ServerResponse {
  int status = 200;
  Headers headers{};
  std::string body{};
  // When set, the head goes out with chunked encoding (and `body` is ignored);
  // then this writes the body and the stream ends when it returns.
  std::function<runtime::Task<void>(ChunkWriter&)> stream{};
  // When set, nothing is written: the connection's socket is handed over, e.g.
  // to a WebSocket accept built from the request the handler saw.
  std::function<runtime::Task<void>(boost::asio::ip::tcp::socket)> upgrade{};
};

using Handler = std::function<runtime::Task<ServerResponse>(ServerRequest)>;

// One connection of an endpoint that frames its own bytes. A read ends with
// asio's timed_out once the request has taken the read deadline since the
// connection came in, or nothing arrived for the idle deadline; a write has
// the read deadline of its own.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual runtime::Task<std::pair<boost::system::error_code, std::size_t>> read_some(
      boost::asio::mutable_buffer buffer) = 0;
  virtual runtime::Task<boost::system::error_code> write(std::string_view bytes) = 0;
  // The peer sent a complete, well-formed request: from now on the
  // connection keeps its place and the proof deadline no longer applies.
  virtual void prove() = 0;
};

// Closed by the server when it returns.
using ConnectionHandler = std::function<runtime::Task<void>(Connection&)>;

struct ServerOptions {
  std::uint16_t port = 0;  // 0: an ephemeral port
  std::size_t max_body_bytes = 1u << 20;
  // Reading one request once it began, and writing each response or chunk.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
  // Waiting on a kept-alive connection for its next request; for a
  // connection handler, waiting for the next bytes.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // false: one response per connection, answered with "Connection: close".
  bool keep_alive = false;
  // Connections open at once, a taken-over socket no longer among them.
  std::size_t max_connections = 64;
  // From the accept until the connection has proved itself.
  std::chrono::milliseconds proof_timeout{std::chrono::seconds(5)};
};

class Server {
 public:
  // Binds 127.0.0.1 and starts accepting on `executor`.
  static Result<std::unique_ptr<Server>> start(boost::asio::any_io_executor executor, ServerOptions options,
                                               Handler handler);
  static Result<std::unique_ptr<Server>> start(boost::asio::any_io_executor executor, ServerOptions options,
                                               ConnectionHandler handler);
  ~Server();  // closes everything at once, without waiting
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }

  // Graceful stop: no new connections, idle ones closed, requests in flight
  // answered; whatever still runs after `grace` is closed.
  runtime::Task<void> stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  struct State;

 private:
  Server(std::shared_ptr<State> state, std::uint16_t port) : state_(std::move(state)), port_(port) {}
  static Result<std::unique_ptr<Server>> open(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
  std::uint16_t port_;
};

}  // namespace orvane::http

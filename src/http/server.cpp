// Beast behind the loopback server. The listener and every connection run on
// strands of their own; the shared state (the connection set and whether the
// server stops) sits under one mutex and other threads reach a connection's
// socket only by posting to its strand. A connection counts as busy from the
// moment a request head is in until its answer is written (one whose handler
// frames its own bytes, throughout); stopping closes the idle ones and busy
// ones close after their answer. At the cap a new connection takes the place
// of the oldest one still unproven, or is closed as soon as it is accepted
// when every connection has proved itself.
#include "http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <exception>
#include <mutex>

#include "logging/logger.hpp"
#include "runtime/connection_cap.hpp"
#include "runtime/sockets.hpp"

namespace orvane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "orvane::http::server";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// After refusing a request we close; reading what the peer still sends for a
// moment first keeps the kernel from resetting the connection before it has
// read our answer.
constexpr auto kLingerAfterRefusal = std::chrono::seconds(1);

struct Accepted {
  Accepted(tcp::socket socket, std::chrono::steady_clock::time_point proof_deadline)
      : stream(std::move(socket)), proof_deadline(proof_deadline) {}
  beast::tcp_stream stream;
  const std::chrono::steady_clock::time_point proof_deadline;
  bool busy = false;  // under State::mu
};

void log_crash(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    logging::error(kTarget, "本地 HTTP 服务协程异常结束", {{"error", ex.what()}});
  } catch (...) {
    logging::error(kTarget, "本地 HTTP 服务协程异常结束", {{"error", "unknown"}});
  }
}

bool safe_field(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

template <typename Fields>
void copy_headers(const Headers& from, Fields& to) {
  for (const auto& h : from)
    if (!h.name.empty() && safe_field(h.name) && safe_field(h.value)) to.insert(h.name, h.value);
}

unsigned status_code(int status) { return status >= 100 && status <= 999 ? static_cast<unsigned>(status) : 500u; }

class BeastChunkWriter final : public ChunkWriter {
 public:
  BeastChunkWriter(beast::tcp_stream& stream, std::chrono::milliseconds timeout)
      : stream_(stream), timeout_(timeout) {}

  runtime::Task<bool> write(std::string chunk) override {
    if (!ok_) co_return false;
    if (chunk.empty()) co_return true;  // an empty chunk would end the body
    stream_.expires_after(timeout_);
    auto [ec, n] = co_await asio::async_write(stream_, bhttp::make_chunk(asio::buffer(chunk)), kTuple);
    ok_ = !ec;
    co_return ok_;
  }

  bool ok() const { return ok_; }

 private:
  beast::tcp_stream& stream_;
  std::chrono::milliseconds timeout_;
  bool ok_ = true;
};

}  // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
  State(asio::any_io_executor ex, ServerOptions opts, Handler h, ConnectionHandler ch)
      : executor(ex), options(opts), handler(std::move(h)), connection_handler(std::move(ch)),
        acceptor(asio::make_strand(ex)), drained(asio::make_strand(ex)), connections(opts.max_connections) {}

  asio::any_io_executor executor;
  ServerOptions options;
  Handler handler;                       // one of the two is set
  ConnectionHandler connection_handler;
  tcp::acceptor acceptor;
  asio::steady_timer drained;  // stop() waits on it; cancelled once the last connection ends

  std::mutex mu;
  bool stopping = false;
  runtime::ConnectionCap<std::shared_ptr<Accepted>> connections;

  static void close(const std::shared_ptr<Accepted>& c) {
    asio::post(c->stream.get_executor(), [c] {
      beast::error_code ec;
      c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      c->stream.close();
    });
  }

  // Under mu.
  void begin_stop() {
    if (stopping) return;
    stopping = true;
    asio::post(acceptor.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->acceptor.close(ec);
    });
    connections.for_each([](const auto& c) {
      if (!c->busy) close(c);
    });
  }

  void close_all() {
    std::lock_guard lk(mu);
    begin_stop();
    connections.for_each(&State::close);
  }

  void forget(const std::shared_ptr<Accepted>& c) {
    std::lock_guard lk(mu);
    connections.forget(c);
    if (stopping && connections.empty())
      asio::post(drained.get_executor(), [self = shared_from_this()] { self->drained.cancel(); });
  }

  // Marks the connection busy; false when the server is stopping and it should close instead.
  bool set_busy(Accepted& c, bool busy) {
    std::lock_guard lk(mu);
    c.busy = busy;
    return !stopping;
  }

  bool is_stopping() {
    std::lock_guard lk(mu);
    return stopping;
  }

  void prove(const std::shared_ptr<Accepted>& c) {
    std::lock_guard lk(mu);
    connections.prove(c);
  }

  runtime::Task<void> drain(std::chrono::milliseconds grace);
  runtime::Task<void> accept_loop();
  runtime::Task<void> serve(std::shared_ptr<Accepted> c);
  runtime::Task<void> serve_framed(std::shared_ptr<Accepted> c);
  void end(Accepted& c);
  runtime::Task<void> refuse(Accepted& c, bhttp::status status, unsigned version);
  runtime::Task<bool> answer(Accepted& c, const bhttp::request<bhttp::string_body>& req, ServerResponse res,
                             bool keep);
};

namespace {

// The deadlines of a connection whose handler frames its own bytes.
class FramedConnection final : public Connection {
 public:
  FramedConnection(Server::State& state, const std::shared_ptr<Accepted>& accepted)
      : state_(state),
        accepted_(accepted),
        stream_(accepted->stream),
        options_(state.options),
        read_deadline_(std::chrono::steady_clock::now() + options_.read_timeout) {}

  runtime::Task<std::pair<boost::system::error_code, std::size_t>> read_some(asio::mutable_buffer buffer) override {
    auto deadline = std::min(read_deadline_, std::chrono::steady_clock::now() + options_.idle_timeout);
    if (!proved_) deadline = std::min(deadline, accepted_->proof_deadline);
    stream_.expires_at(deadline);
    auto [ec, n] = co_await stream_.async_read_some(buffer, kTuple);
    if (ec == beast::error::timeout) ec = asio::error::timed_out;
    co_return std::pair{ec, n};
  }

  runtime::Task<boost::system::error_code> write(std::string_view bytes) override {
    stream_.expires_after(options_.read_timeout);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes), kTuple);
    if (ec == beast::error::timeout) ec = asio::error::timed_out;
    co_return ec;
  }

  void prove() override {
    proved_ = true;
    state_.prove(accepted_);
  }

 private:
  Server::State& state_;
  const std::shared_ptr<Accepted>& accepted_;
  beast::tcp_stream& stream_;
  const ServerOptions& options_;
  std::chrono::steady_clock::time_point read_deadline_;
  bool proved_ = false;
};

}  // namespace

runtime::Task<void> Server::State::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await runtime::accept_socket(acceptor, asio::make_strand(executor));
    if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: back off instead of spinning.
      logging::warn(kTarget, "接受本地连接失败", {{"error", std::string_view(ec.message())}});
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    // Without it a header written before its body waits for the peer's
    // delayed acknowledgement.
    boost::system::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    std::shared_ptr<Accepted> c;
    {
      std::lock_guard lk(mu);
      if (stopping) co_return;
      c = std::make_shared<Accepted>(std::move(socket), std::chrono::steady_clock::now() + options.proof_timeout);
      auto admission = connections.admit(c);
      if (admission.cap_reached)
        logging::warn(kTarget, "本地连接已达上限，最早未完成请求的连接让位", {{"limit", options.max_connections}});
      if (admission.displaced) close(*admission.displaced);
      if (!admission.admitted) {
        beast::error_code ignored;
        c->stream.socket().close(ignored);
        continue;
      }
    }
    // Outside the lock: the connection's coroutine may start on this thread.
    asio::co_spawn(c->stream.get_executor(), connection_handler ? serve_framed(c) : serve(c), log_crash);
  }
}

runtime::Task<void> Server::State::refuse(Accepted& c, bhttp::status status, unsigned version) {
  bhttp::response<bhttp::string_body> res{status, version};
  res.keep_alive(false);
  res.prepare_payload();
  c.stream.expires_after(options.read_timeout);
  auto [ec, n] = co_await bhttp::async_write(c.stream, res, kTuple);
  if (ec) co_return;
  beast::error_code ignored;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  c.stream.expires_after(kLingerAfterRefusal);
  std::array<char, 4096> sink;
  for (;;) {
    auto [rec, got] = co_await c.stream.async_read_some(asio::buffer(sink), kTuple);
    if (rec) break;
  }
}

runtime::Task<bool> Server::State::answer(Accepted& c, const bhttp::request<bhttp::string_body>& req,
                                          ServerResponse res, bool keep) {
  const bool head_only = req.method() == bhttp::verb::head;
  if (res.stream) {
    bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(status_code(res.status)), req.version()};
    copy_headers(res.headers, head);
    head.keep_alive(keep);
    head.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> serializer{head};
    c.stream.expires_after(options.read_timeout);
    if (auto [ec, n] = co_await bhttp::async_write_header(c.stream, serializer, kTuple); ec) co_return false;
    if (head_only) co_return true;
    BeastChunkWriter writer(c.stream, options.read_timeout);
    co_await res.stream(writer);
    if (!writer.ok()) co_return false;
    c.stream.expires_after(options.read_timeout);
    auto [ec, n] = co_await asio::async_write(c.stream, bhttp::make_chunk_last(), kTuple);
    co_return !ec;
  }
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(status_code(res.status)), req.version()};
  copy_headers(res.headers, out);
  out.keep_alive(keep);
  if (head_only) {
    out.content_length(res.body.size());
  } else {
    out.body() = std::move(res.body);
    out.prepare_payload();
  }
  c.stream.expires_after(options.read_timeout);
  auto [ec, n] = co_await bhttp::async_write(c.stream, out, kTuple);
  co_return !ec;
}

runtime::Task<void> Server::State::serve(std::shared_ptr<Accepted> c) {
  auto self = shared_from_this();
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(options.max_body_bytes);
    if (first) {
      c->stream.expires_at(std::min(c->proof_deadline, std::chrono::steady_clock::now() + options.read_timeout));
    } else {
      c->stream.expires_after(options.idle_timeout);
    }
    auto [ec, n] = co_await bhttp::async_read_header(c->stream, buffer, parser, kTuple);
    if (!ec) {
      if (!set_busy(*c, true)) break;
      auto& head = parser.get();
      if (bhttp::token_list(head[bhttp::field::expect]).exists("100-continue")) {
        bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, head.version()};
        c->stream.expires_after(options.read_timeout);
        std::tie(ec, n) = co_await bhttp::async_write(c->stream, go_on, kTuple);
        if (ec) break;
      }
      c->stream.expires_after(options.read_timeout);
      std::tie(ec, n) = co_await bhttp::async_read(c->stream, buffer, parser, kTuple);
    }
    if (ec == bhttp::error::body_limit) {
      set_busy(*c, true);
      co_await refuse(*c, bhttp::status::payload_too_large, parser.is_header_done() ? parser.get().version() : 11);
      break;
    }
    if (ec) {
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
          ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        set_busy(*c, true);
        co_await refuse(*c, bhttp::status::bad_request, 11);
      }
      break;
    }

    if (first) prove(c);
    auto& req = parser.get();
    ServerRequest request{std::string(req.method_string()), std::string(req.target()), {}, std::move(req.body())};
    for (const auto& field : req) request.headers.push_back({std::string(field.name_string()), std::string(field.value())});

    ServerResponse response;
    try {
      response = co_await handler(std::move(request));
    } catch (const std::exception& ex) {
      logging::error(kTarget, "本地 HTTP 请求处理异常", {{"error", ex.what()}});
      response = ServerResponse{};
      response.status = 500;
    }

    if (response.upgrade) {
      forget(c);  // no longer ours; wakes a stop() that only waited for it
      c->stream.expires_never();
      auto upgrade = std::move(response.upgrade);
      co_await upgrade(c->stream.release_socket());
      co_return;
    }

    const bool keep = options.keep_alive && req.keep_alive() && !is_stopping();
    bool written = false;
    try {
      written = co_await answer(*c, req, std::move(response), keep);
    } catch (const std::exception& ex) {
      logging::error(kTarget, "本地 HTTP 响应写出异常", {{"error", ex.what()}});
    }
    if (!written || !keep || !set_busy(*c, false)) break;
  }
  end(*c);
  forget(c);
}

// Busy from the start: the server cannot tell where its requests begin.
runtime::Task<void> Server::State::serve_framed(std::shared_ptr<Accepted> c) {
  auto self = shared_from_this();
  if (set_busy(*c, true)) {
    FramedConnection framed(*this, c);
    try {
      co_await connection_handler(framed);
    } catch (const std::exception& ex) {
      logging::error(kTarget, "本地连接处理异常", {{"error", ex.what()}});
    }
  }
  end(*c);
  forget(c);
}

void Server::State::end(Accepted& c) {
  beast::error_code ignored;
  c.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  c.stream.close();
}

Result<std::unique_ptr<Server>> Server::start(asio::any_io_executor executor, ServerOptions options,
                                              Handler handler) {
  return open(std::make_shared<State>(executor, options, std::move(handler), nullptr));
}

Result<std::unique_ptr<Server>> Server::start(asio::any_io_executor executor, ServerOptions options,
                                              ConnectionHandler handler) {
  return open(std::make_shared<State>(executor, options, nullptr, std::move(handler)));
}

Result<std::unique_ptr<Server>> Server::open(std::shared_ptr<State> state) {
  const auto& options = state->options;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), options.port);
  auto& acceptor = state->acceptor;
  beast::error_code ec = runtime::listen_at(acceptor, endpoint, asio::socket_base::max_listen_connections, true);
  tcp::endpoint bound;
  if (!ec) bound = acceptor.local_endpoint(ec);
  if (ec) return fail(OrvaneError::io(ec, "127.0.0.1:" + std::to_string(options.port)));
  asio::co_spawn(acceptor.get_executor(), state->accept_loop(), log_crash);
  return std::unique_ptr<Server>(new Server(state, bound.port()));
}

Server::~Server() { state_->close_all(); }

runtime::Task<void> Server::stop(std::chrono::milliseconds grace) {
  co_await asio::co_spawn(state_->drained.get_executor(), state_->drain(grace), asio::use_awaitable);
}

runtime::Task<void> Server::State::drain(std::chrono::milliseconds grace) {
  auto state = shared_from_this();
  {
    std::lock_guard lk(state->mu);
    state->begin_stop();
  }
  // Past the listener's close, posted just before on its strand: once stop()
  // returns, nothing new is accepted.
  auto listener_strand = state->acceptor.get_executor();  // named: see the co_await below
  auto timer_strand = state->drained.get_executor();
  co_await asio::post(listener_strand, asio::use_awaitable);
  co_await asio::post(timer_strand, asio::use_awaitable);
  {
    std::lock_guard lk(state->mu);
    if (state->connections.empty()) co_return;
  }
  // On the timer's strand from the check on, so the cancel posted by the last
  // connection cannot slip in between the check above and this wait.
  state->drained.expires_after(grace);
  co_await state->drained.async_wait(kTuple);
  state->close_all();
}

}  // namespace orvane::http

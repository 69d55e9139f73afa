// A page stand-in for the headless shell: plain HTTP requests and one
// WebSocket that sends invokes and reads answers and events.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/binary_runner.hpp"

namespace orvane::testing {

struct ShellUrl {
  std::string port;
  std::string token;

  // From "http://127.0.0.1:<port>/?token=<token>".
  static ShellUrl parse(const std::string& url) {
    auto colon = url.rfind(':');
    auto slash = url.find('/', colon);
    auto eq = url.find("token=");
    return {url.substr(colon + 1, slash - colon - 1), url.substr(eq + 6)};
  }

  // The shell's own origin, the one its pages connect from.
  std::string origin() const { return "http://127.0.0.1:" + port; }
};

// The address a headless run prints once it serves its pages; nullopt when
// the run ends or stays silent.
inline std::optional<ShellUrl> shell_url(BinaryRun& run) {
  auto line = run.wait_for_line("ORVANE_SHELL_URL=");
  if (!line) return std::nullopt;
  return ShellUrl::parse(*line);
}

inline boost::beast::http::response<boost::beast::http::string_body> http_get(const ShellUrl& url,
                                                                              const std::string& target) {
  namespace beast = boost::beast;
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  beast::tcp_stream stream(io);
  stream.connect(resolver.resolve("127.0.0.1", url.port));
  beast::http::request<beast::http::empty_body> req{beast::http::verb::get, target, 11};
  req.set(beast::http::field::host, "127.0.0.1");
  beast::http::write(stream, req);
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> res;
  beast::http::read(stream, buffer, res);
  return res;
}

class ShellSocket {
 public:
  // Throws boost::system::system_error when the upgrade is refused; the
  // refusal's status is then in `refused_status`.
  ShellSocket(const ShellUrl& url, const std::string& token, std::optional<std::string> origin)
      : resolver_(io_), ws_(io_) {
    auto results = resolver_.resolve("127.0.0.1", url.port);
    boost::asio::connect(ws_.next_layer(), results.begin(), results.end());
    ws_.set_option(boost::beast::websocket::stream_base::decorator([origin](boost::beast::websocket::request_type& req) {
      if (origin) req.set(boost::beast::http::field::origin, *origin);
    }));
    boost::beast::websocket::response_type res;
    boost::system::error_code ec;
    ws_.handshake(res, "127.0.0.1:" + url.port, "/__shell/ws?token=" + token, ec);
    if (ec) refused_status = res.result_int();
    connected = !ec;
  }

  nlohmann::json invoke(int id, const std::string& cmd, nlohmann::json args = nlohmann::json::object()) {
    return send_raw(id, nlohmann::json{{"kind", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}}.dump());
  }

  // Sends a frame as it is (it need not be valid JSON; a binary frame need
  // not be UTF-8, which the WebSocket layer demands of text frames) and waits
  // for the answer to `id`; a read that waits longer than `limit` throws, so a
  // frame left unanswered fails the test instead of hanging it.
  nlohmann::json send_raw(nlohmann::json id, const std::string& text,
                          std::chrono::seconds limit = std::chrono::seconds(20), bool binary = false) {
    ws_.binary(binary);
    ws_.write(boost::asio::buffer(text));
    ws_.text(true);
    for (;;) {
      auto msg = read_within(limit);
      if (msg.is_object() && msg.contains("id") && msg["id"] == id) return msg;
    }
  }

  // Sends a text frame without waiting for anything.
  void write(const std::string& text) {
    ws_.text(true);
    ws_.write(boost::asio::buffer(text));
  }

  // The next message; throws once nothing came for `limit`. The read runs on
  // the socket's own loop for at most that long: a blocking read would not
  // end, as Asio waits again whenever a receive time-out ends the receive.
  // After a time-out the connection is closed and the object unusable.
  nlohmann::json read_within(std::chrono::milliseconds limit) {
    boost::beast::flat_buffer buffer;
    std::optional<boost::system::error_code> done;
    ws_.async_read(buffer, [&](boost::system::error_code ec, std::size_t) { done = ec; });
    io_.restart();
    io_.run_for(limit);
    if (!done) {
      ws_.next_layer().close();
      io_.restart();
      io_.run();
      throw std::runtime_error("no message within " + std::to_string(limit.count()) + " ms");
    }
    if (*done) throw boost::system::system_error(*done);
    return nlohmann::json::parse(boost::beast::buffers_to_string(buffer.data()));
  }

  nlohmann::json read() {
    boost::beast::flat_buffer buffer;
    ws_.read(buffer);
    return nlohmann::json::parse(boost::beast::buffers_to_string(buffer.data()));
  }

  bool connected = false;
  unsigned refused_status = 0;

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
};

}  // namespace orvane::testing

// A loopback port held for the holder's lifetime, for a server of ours that
// must be told its port before it binds. A port picked, closed and handed on
// can be taken by any process of a parallel run before the server binds it;
// this one is held by a socket bound with SO_REUSEADDR that never listens.
// The kernel gives a bound port to nobody else (neither a bind to port 0 nor
// an outgoing connect picks it), while a server binding it with SO_REUSEADDR
// too (http::Server does) still can and is its one listener. Until then a
// connect to it is refused.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <deque>
#include <stdexcept>

#include "runtime/sockets.hpp"

namespace orvane::testing {

class ReservedPort {
 public:
  ReservedPort() {
    using tcp = boost::asio::ip::tcp;
    // Close-on-exec, so no child a test starts holds the port.
    auto ec = runtime::open_socket(socket_, tcp::v4());
    if (!ec) socket_.set_option(tcp::socket::reuse_address(true), ec);
    if (!ec) socket_.bind({boost::asio::ip::address_v4::loopback(), 0}, ec);
    if (ec) throw std::runtime_error("cannot reserve a loopback port: " + ec.message());
    port_ = socket_.local_endpoint().port();
  }
  std::uint16_t port() const { return port_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_{io_};
  std::uint16_t port_ = 0;
};

// Connections that send nothing, held open, the way any local program can
// fill a server's places: `count` of them to 127.0.0.1:`port`.
class IdleConnections {
 public:
  IdleConnections(std::uint16_t port, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      auto& socket = sockets_.emplace_back(io_);
      socket.connect({boost::asio::ip::address_v4::loopback(), port});
    }
  }

 private:
  boost::asio::io_context io_;
  std::deque<boost::asio::ip::tcp::socket> sockets_;
};

}  // namespace orvane::testing

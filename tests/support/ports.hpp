// A loopback port that was free a moment ago. Nothing holds it once this
// returns, so another process may take it before whoever was meant to bind
// it does: use it only where that bind reports its own failure (a server of
// ours whose status says so), never for a child the test cannot ask; such a
// child binds port 0 and reports the port it got.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>

namespace orvane::testing {

inline std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
  return probe.local_endpoint().port();
}

}  // namespace orvane::testing

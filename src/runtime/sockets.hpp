// Sockets the application opens, close-on-exec from their first moment.
// Asio's own open, connect and accept leave the flag off, and a program
// started between the call and a later fcntl would inherit the listener or
// the peer's connection. Each socket is made by the kernel with the flag
// (SOCK_CLOEXEC, accept4) and then handed to Asio.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cerrno>
#include <tuple>

#include "runtime/runtime.hpp"

namespace orvane::runtime {

namespace sockets_detail {
inline boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }
}  // namespace sockets_detail

// Opens `socket` (a socket or an acceptor) for `protocol`, close-on-exec.
template <class Socket, class Protocol>
boost::system::error_code open_socket(Socket& socket, const Protocol& protocol) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return sockets_detail::last_error();
  boost::system::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

// Opens, binds and starts listening, non-blocking at the descriptor, as
// accept_socket expects.
template <class Acceptor>
boost::system::error_code listen_at(Acceptor& acceptor, const typename Acceptor::endpoint_type& endpoint,
                                    int backlog = boost::asio::socket_base::max_listen_connections,
                                    bool reuse_address = false) {
  boost::system::error_code ec = open_socket(acceptor, endpoint.protocol());
  if (!ec && reuse_address) acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.native_non_blocking(true, ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(backlog, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

// The next connection, close-on-exec, as a socket on `executor`. Closing the
// acceptor ends the wait with operation_aborted.
template <class Acceptor, class Executor>
Task<std::tuple<boost::system::error_code, typename Acceptor::protocol_type::socket>> accept_socket(
    Acceptor& acceptor, Executor executor) {
  using Socket = typename Acceptor::protocol_type::socket;
  for (;;) {
    if (!acceptor.is_open()) co_return std::tuple{boost::system::error_code(boost::asio::error::operation_aborted),
                                                  Socket(executor)};
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      Socket socket(executor);
      boost::system::error_code ec;
      socket.assign(acceptor.local_endpoint(ec).protocol(), fd, ec);
      if (ec) ::close(fd);
      co_return std::tuple{ec, std::move(socket)};
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::tuple{sockets_detail::last_error(), Socket(executor)};
    auto [ec] = co_await acceptor.async_wait(Acceptor::wait_read, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::tuple{ec, Socket(executor)};
  }
}

}  // namespace orvane::runtime

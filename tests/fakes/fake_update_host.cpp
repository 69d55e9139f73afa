#include "fakes/fake_update_host.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace orvane::fakes {

namespace asio = boost::asio;

FakeUpdateHost::FakeUpdateHost(asio::any_io_executor executor) : service_(std::move(executor)) {}

void FakeUpdateHost::serve(std::string path, std::string body) {
  service_.on("GET", std::move(path), Reply{.status = 200, .body = std::move(body)});
}

void FakeUpdateHost::serve_chunked(std::string path, std::string body) {
  Reply reply;
  const std::size_t step = body.size() / 3 + 1;
  for (std::size_t at = 0; at < body.size(); at += step) reply.chunks.push_back({body.substr(at, step)});
  if (body.empty()) reply.chunks.push_back({""});
  service_.on("GET", std::move(path), std::move(reply));
}

void FakeUpdateHost::serve_cut_short(std::string path, std::string body) {
  service_.on_call("GET", std::move(path), [body](http::ServerRequest) -> runtime::Task<http::ServerResponse> {
    http::ServerResponse raw;
    raw.upgrade = [body](asio::ip::tcp::socket socket) -> runtime::Task<void> {
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body.substr(0, body.size() / 2);
      boost::system::error_code ec;
      co_await asio::async_write(socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
      co_await sleep_for(std::chrono::milliseconds(50));
      socket.close(ec);
    };
    co_return raw;
  });
}

void FakeUpdateHost::serve_late(std::string path, std::string body, std::chrono::milliseconds delay) {
  service_.on("GET", std::move(path), Reply{.status = 200, .body = std::move(body), .delay = delay});
}

void FakeUpdateHost::status(std::string path, int code) { service_.on("GET", std::move(path), Reply{.status = code}); }

std::string FakeUpdateHost::base() const { return service_.url(""); }

std::size_t FakeUpdateHost::count(std::string_view path) const {
  std::size_t n = 0;
  for (const auto& r : service_.requests())
    if (r.path() == path) ++n;
  return n;
}

}  // namespace orvane::fakes

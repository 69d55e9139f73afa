#include "fakes/fake_update_feed.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "util/base64.hpp"

namespace orvane::fakes {

namespace asio = boost::asio;

FakeUpdateFeed::FakeUpdateFeed(asio::any_io_executor executor) : service_(std::move(executor)) {}

void FakeUpdateFeed::offer(const std::string& version, const std::string& notes, std::string package,
                           const std::string& signature, Body body) {
  nlohmann::json feed = {{"version", version},
                         {"notes", notes},
                         {"pub_date", "2026-12-01T00:00:00Z"},
                         {"platforms",
                          {{"linux-x86_64", {{"url", service_.url("/package.tar.gz")},
                                             {"signature", util::base64_encode(signature)}}},
                           {"macos-arm64", {{"url", service_.url("/other.tar.gz")}, {"signature", "eA=="}}}}}};
  service_.on("GET", kUpdateFeedPath, Reply{.status = 200, .body = feed.dump()});
  switch (body) {
    case Body::WithLength:
      service_.on("GET", "/package.tar.gz", Reply{.status = 200, .body = std::move(package)});
      break;
    case Body::Chunked: {
      Reply reply;
      const std::size_t step = package.size() / 3 + 1;
      for (std::size_t at = 0; at < package.size(); at += step) reply.chunks.push_back({package.substr(at, step)});
      service_.on("GET", "/package.tar.gz", std::move(reply));
      break;
    }
    case Body::CutShort:
      service_.on_call("GET", "/package.tar.gz", [package](http::ServerRequest) -> runtime::Task<http::ServerResponse> {
        http::ServerResponse raw;
        raw.upgrade = [package](asio::ip::tcp::socket socket) -> runtime::Task<void> {
          std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(package.size()) +
                             "\r\nConnection: close\r\n\r\n" + package.substr(0, package.size() / 2);
          boost::system::error_code ec;
          co_await asio::async_write(socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
          co_await sleep_for(std::chrono::milliseconds(100));
          socket.close(ec);
        };
        co_return raw;
      });
      break;
  }
}

void FakeUpdateFeed::feed_status(int status) { service_.on("GET", kUpdateFeedPath, Reply{.status = status}); }

std::size_t FakeUpdateFeed::package_requests() const {
  std::size_t n = 0;
  for (const auto& r : service_.requests())
    if (r.path() == "/package.tar.gz") ++n;
  return n;
}

}  // namespace orvane::fakes

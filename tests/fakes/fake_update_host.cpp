/*
 * Maps each way of serving a file onto a GET route of one fake service and counts requests from
 * that service's record. Repeated calls for one path queue their answers, the last one repeating,
 * except that a cut-short route takes precedence over the queued ones.
 */
#include "fakes/fake_update_host.hpp"

namespace orvane::fakes {

namespace asio = boost::asio;

FakeUpdateHost::FakeUpdateHost(asio::any_io_executor executor) : service_(std::move(executor)) {}

void FakeUpdateHost::serve(std::string path, std::string body) {
  service_.on("GET", std::move(path), Reply{.status = 200, .body = std::move(body)});
}

void FakeUpdateHost::serve_chunked(std::string path, std::string body) {
  service_.on("GET", std::move(path), Reply::chunked(body));
}

void FakeUpdateHost::serve_cut_short(std::string path, std::string body) {
  service_.on_cut_short("GET", std::move(path), std::move(body));
}

void FakeUpdateHost::serve_late(std::string path, std::string body, std::chrono::milliseconds delay) {
  service_.on("GET", std::move(path), Reply{.status = 200, .body = std::move(body), .delay = delay});
}

void FakeUpdateHost::status(std::string path, int code) { service_.on("GET", std::move(path), Reply{.status = code}); }

std::string FakeUpdateHost::base() const { return service_.url(""); }

// Compares the whole path exactly and ignores the method; requests answered with 404 count too.
std::size_t FakeUpdateHost::count(std::string_view path) const {
  std::size_t n = 0;
  for (const auto& r : service_.requests())
    if (r.path() == path) ++n;
  return n;
}

}  // namespace orvane::fakes

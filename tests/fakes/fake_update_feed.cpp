/*
 * Turns an offered version into scripted routes on a fake service: a JSON feed whose package link
 * points back to the same service, and the package itself in the chosen transfer form. Feed
 * answers queue up in call order, so an offer followed by a status, with no request between,
 * serves the feed once and then the status from there on.
 */
#include "fakes/fake_update_feed.hpp"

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
    case Body::Chunked:
      service_.on("GET", "/package.tar.gz", Reply::chunked(package));
      break;
    case Body::CutShort:
      // This installs a handler, which wins over scripted package replies, including those of
      // later offers.
      service_.on_cut_short("GET", "/package.tar.gz", std::move(package));
      break;
  }
}

void FakeUpdateFeed::feed_status(int status) { service_.on("GET", kUpdateFeedPath, Reply{.status = status}); }

std::size_t FakeUpdateFeed::package_requests() const {
  std::size_t n = 0;
  // Counts by path alone, whatever the method, over a snapshot of the recorded requests.
  for (const auto& r : service_.requests())
    if (r.path() == "/package.tar.gz") ++n;
  return n;
}

}  // namespace orvane::fakes

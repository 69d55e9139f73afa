// A loopback update host: "/channels/linux-x86_64/latest.json" offers a version
// (or answers a chosen status), and "/package.tar.gz" serves the package with
// a Content-Length, chunked without one, or with a declared length cut short
// mid-transfer. Signatures are the caller's (made by minisign at test time).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <string>

#include "fakes/fake_service.hpp"

namespace orvane::fakes {

inline constexpr const char* kUpdateFeedPath = "/channels/linux-x86_64/latest.json";

class FakeUpdateFeed {
 public:
  enum class Body { WithLength, Chunked, CutShort };

  explicit FakeUpdateFeed(boost::asio::any_io_executor executor);

  // The feed offers `version` with the package and its ".minisig" text.
  void offer(const std::string& version, const std::string& notes, std::string package,
             const std::string& signature, Body body = Body::WithLength);
  // The feed answers this status with an empty body.
  void feed_status(int status);

  std::string feed_url() const { return service_.url(kUpdateFeedPath); }
  std::size_t package_requests() const;

 private:
  FakeService service_;
};

}  // namespace orvane::fakes

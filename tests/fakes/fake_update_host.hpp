// One loopback update host (primary or mirror) on the fake service: files by
// path with a Content-Length, chunked without one, cut short after half of a
// declared length, answered late, or a status. Every request is recorded.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "fakes/fake_service.hpp"

namespace orvane::fakes {

class FakeUpdateHost {
 public:
  explicit FakeUpdateHost(boost::asio::any_io_executor executor);

  void serve(std::string path, std::string body);
  void serve_chunked(std::string path, std::string body);
  // Declares the whole length, sends half of the body, then closes.
  void serve_cut_short(std::string path, std::string body);
  // The head after `delay`.
  void serve_late(std::string path, std::string body, std::chrono::milliseconds delay);
  void status(std::string path, int code);

  // "http://127.0.0.1:<port>", no trailing slash.
  std::string base() const;
  std::size_t count(std::string_view path) const;

 private:
  FakeService service_;
};

}  // namespace orvane::fakes

// A cloud address on loopback that never answers: the kernel completes every
// connection and takes the request, and nothing ever reads it or writes
// back, so a caller waits out its whole response time-out. (A port that never
// completes a connection is the milder case: callers give up at their connect
// time-out, usually the shorter one.)
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace orvane::fakes {

class SilentCloud {
 public:
  SilentCloud() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Room for every connection a test run makes: none is ever accepted.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 4096) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot open the silent cloud's port");
    port_ = ntohs(address.sin_port);
  }
  ~SilentCloud() { ::close(listener_); }
  SilentCloud(const SilentCloud&) = delete;
  SilentCloud& operator=(const SilentCloud&) = delete;

  // "http://127.0.0.1:<port>", the value of the orvane_proxy_url setting.
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace orvane::fakes

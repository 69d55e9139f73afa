// A blocking JSON-lines client of a control socket for tests: raw bytes out,
// one line in (with a time-out), and requests built with the server's token.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvane::agent_runtime::testing {

class ControlClient {
 public:
  // Nothing when the connect fails (no socket, or nobody accepting).
  static std::optional<ControlClient> connect(const std::filesystem::path& path, std::string token) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    return ControlClient(fd, std::move(token));
  }

  ControlClient(ControlClient&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), token_(std::move(other.token_)), pending_(std::move(other.pending_)) {}
  ControlClient& operator=(ControlClient&&) = delete;
  ~ControlClient() { close(); }

  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  bool send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next line without its line feed; nothing at end of stream or after `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto lf = pending_.find('\n'); lf != std::string::npos) {
        std::string line = pending_.substr(0, lf);
        pending_.erase(0, lf + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      auto n = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) return std::nullopt;
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // True when the server closed the stream without sending anything more.
  bool closed_without_answer(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char byte;
    // A peer that closes with bytes unread resets the stream instead of ending it.
    return ::recv(fd_, &byte, 1, 0) <= 0 && pending_.empty();
  }

  // A request line; `params` left out when it is discarded.
  std::string line(std::string_view method, const nlohmann::json& params = nlohmann::json(nlohmann::json::value_t::discarded),
                   std::string_view id = "1") const {
    nlohmann::json request = {{"id", id}, {"protocolVersion", 1}, {"capabilityToken", token_}, {"method", method}};
    if (!params.is_discarded()) request["params"] = params;
    return request.dump() + "\n";
  }

  // Sends one request and gives the parsed answer (discarded when none came).
  nlohmann::json request(std::string_view method,
                         const nlohmann::json& params = nlohmann::json(nlohmann::json::value_t::discarded),
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (!send_raw(line(method, params))) return nlohmann::json(nlohmann::json::value_t::discarded);
    return answer(timeout);
  }

  nlohmann::json answer(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto text = read_line(timeout);
    if (!text) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(*text);
  }

 private:
  ControlClient(int fd, std::string token) : fd_(fd), token_(std::move(token)) {}
  int fd_ = -1;
  std::string token_;
  std::string pending_;
};

}  // namespace orvane::agent_runtime::testing

// The back end's one HTTP client, over libcurl. A single worker thread drives a
// curl multi handle; callers await from Asio coroutines and are resumed on their
// own executor. Two forms: `send` buffers the whole body (with a size cap),
// `open` resolves once the response head is in and then hands out body chunks
// as they arrive (streams such as SSE are forwarded live). Errors never carry
// the URL's user info or query: those hold tokens often enough.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/error.hpp"
#include "runtime/runtime.hpp"

namespace orvane::http {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// First value of a header, its name matched without regard to case.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// A host whose name connects only to these addresses (IP texts), whatever the
// system resolver says; the name still goes out as Host and for TLS.
struct PinnedHost {
  std::string host;
  std::uint16_t port = 0;
  std::vector<std::string> addresses;
};

struct Request {
  std::string method = "GET";
  std::string url{};  // http or https only
  Headers headers{};
  std::string body{};
  // Whole exchange, head to last byte; zero: none (long streams).
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Fails the transfer when no byte arrives for this long; zero: none.
  std::chrono::milliseconds stall_timeout{0};
  // Unset: the environment's proxy variables; empty: no proxy; else the proxy URL.
  std::optional<std::string> proxy{};
  // Zero: a redirect is returned as the answer.
  int max_redirects = 0;
  std::optional<PinnedHost> pinned{};
  // Buffered form only: a longer body fails the request.
  std::size_t max_body_bytes = 16u << 20;
};

struct Response {
  int status = 0;
  Headers headers{};
  std::string body{};
};

// What a failed transfer broke on, for diagnostics: waiting too long, reaching
// the peer, the body (cut short or unreadable) or its content decoding.
// `truncated`: the body ended before its announced length.
struct FailureClass {
  bool timeout = false;
  bool connect = false;
  bool body = false;
  bool decode = false;
  bool truncated = false;
};

class Engine;
struct Transfer;

// The body of an opened response, read chunk by chunk. Dropping it cancels the
// transfer. One reader at a time.
class ResponseStream {
 public:
  ResponseStream(std::shared_ptr<Engine> engine, std::shared_ptr<Transfer> transfer);
  ResponseStream(ResponseStream&&) noexcept;
  ResponseStream& operator=(ResponseStream&&) noexcept;
  ~ResponseStream();

  int status() const { return status_; }
  const Headers& headers() const { return headers_; }
  // "HTTP/1.1", "HTTP/2.0" and the like, from the status line.
  const std::string& http_version() const { return http_version_; }
  // Meaningful once `next` failed.
  FailureClass failure_class() const;

  // The next piece of the body as it came off the wire; nullopt once it ended.
  runtime::Task<Result<std::optional<std::string>>> next();
  // Stops the transfer; a pending or later `next` fails.
  void cancel();

 private:
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<Transfer> transfer_;
  int status_ = 0;
  Headers headers_;
  std::string http_version_;
};

class Client {
 public:
  Client();
  ~Client();  // aborts what is still running
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Whole response, body buffered. Cancelling the awaiting operation (Asio
  // cancellation) aborts the transfer.
  runtime::Task<Result<Response>> send(Request request);
  // Resolves with the status and headers; the body follows through the stream.
  runtime::Task<Result<ResponseStream>> open(Request request);

 private:
  std::shared_ptr<Engine> engine_;
};

}  // namespace orvane::http

// A scripted loopback HTTP service for tests. Routes are an exact method and
// path; each route answers with its replies in order and repeats the last one.
// Every request that arrives is recorded, routed or not (unrouted ones get 404).
// Replies may wait before answering and may stream their body in chunks with
// pauses, as SSE endpoints of LLM providers do.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.hpp"

namespace orvane::fakes {

struct Chunk {
  std::string data{};
  std::chrono::milliseconds pause_before{0};
};

struct Reply {
  int status = 200;
  http::Headers headers{};
  std::string body{};
  std::chrono::milliseconds delay{0};  // before the head goes out
  std::vector<Chunk> chunks{};          // non-empty: a chunked body instead of `body`
  bool drop = false;                    // after the delay, close the connection unanswered

  // An event stream of the given chunks.
  static Reply sse(std::vector<Chunk> chunks);
  // The body as a chunked transfer in three chunks (one empty chunk when the
  // body is empty).
  static Reply chunked(const std::string& body);
};

class FakeService {
 public:
  explicit FakeService(boost::asio::any_io_executor executor, http::ServerOptions options = {.keep_alive = true});
  ~FakeService();

  void on(std::string method, std::string path, Reply reply);
  // A route answered by code, for peers whose answers depend on the request;
  // it wins over scripted replies of the same route.
  void on_call(std::string method, std::string path, http::Handler handler);
  // Answers with a head that promises the whole body, then half of it, then
  // closes the connection: a download cut short.
  void on_cut_short(std::string method, std::string path, std::string body);
  // Answers every request no route takes, in place of the 404.
  void otherwise(http::Handler handler);

  std::vector<http::ServerRequest> requests() const;
  // Streamed replies whose last chunk has been written.
  std::size_t finished_streams() const;

  std::uint16_t port() const;
  std::string url(std::string_view target = "") const;
  http::Server& server();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<http::Server> server_;
};

// Waits on the calling task's executor; nothing for a zero or negative pause.
runtime::Task<void> sleep_for(std::chrono::milliseconds d);

}  // namespace orvane::fakes

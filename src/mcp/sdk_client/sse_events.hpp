// Server-sent events from a streamed body: lines on LF, CR LF or CR; "event"
// and "data" fields (data lines joined by LF), comments and other fields
// skipped, an empty line dispatching. Memory is bounded: a line longer than
// the limit makes the parser refuse the stream.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::mcp::sdk_client {

struct SseEvent {
  std::string name;
  std::string data;
  bool has_data = false;
};

class SseEventParser {
 public:
  explicit SseEventParser(std::size_t max_line_bytes) : max_line_(max_line_bytes) {}

  void push(std::string_view bytes) { pending_.append(bytes); }
  // The next complete event; nullopt until one is there. overflowed() tells
  // whether the stream was refused.
  std::optional<SseEvent> next();
  bool overflowed() const { return overflowed_; }

 private:
  std::optional<std::string_view> next_line();

  std::size_t max_line_;
  std::string pending_;
  std::size_t consumed_ = 0;
  SseEvent current_;
  bool overflowed_ = false;
};

}  // namespace orvane::mcp::sdk_client

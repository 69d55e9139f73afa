// The redacted tail of a local MCP server's standard error, and the missing
// dependency it names. A line is cut to its first 4,096 bytes, control
// sequences are stripped, then configured secret values are replaced by
// "[REDACTED]" (a value cut at the 4,096-byte edge too), and white space is
// trimmed; the tail keeps at most 200 lines and 65,536 bytes.
#pragma once

#include <boost/asio/posix/stream_descriptor.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace orvane::mcp::sdk_client {

inline constexpr std::size_t kStderrLineBytesUsed = 4096;
inline constexpr std::size_t kStderrLineBytesRead = 64 * 1024;
inline constexpr std::size_t kStderrMaxLines = 200;
inline constexpr std::size_t kStderrMaxBytes = 65536;

struct DependencySignal {
  std::string code;  // always "dependency_missing"
  std::optional<std::string> name;
};

class SanitizedStderrCapture {
 public:
  SanitizedStderrCapture() : tail_(std::make_shared<Tail>()) {}

  void push(std::string_view line, const std::vector<std::string>& redactions);
  std::optional<DependencySignal> dependency_signal() const;
  std::vector<std::string> lines() const;
  // Marks the drain as ended; wait_drained() returns once it has.
  void finish() { tail_->drained.close(); }
  runtime::Task<void> wait_drained() const;

 private:
  struct Tail {
    runtime::Channel<bool> drained{1};
    mutable std::mutex mu;
    std::deque<std::string> lines;
    std::size_t total_bytes = 0;
  };
  std::shared_ptr<Tail> tail_;
};

// Reads the pipe to its end, pushing each line; a line longer than 64 KiB is
// read to its end and only its start is kept. Read errors end it silently.
runtime::Task<void> drain_child_stderr(boost::asio::posix::stream_descriptor pipe, std::vector<std::string> redactions,
                                       SanitizedStderrCapture capture);

}  // namespace orvane::mcp::sdk_client

// Splits a streamed body into lines on bytes and decodes each whole line as
// UTF-8 (invalid sequences replaced). Decoding per read would tear a character
// whose bytes arrive in two reads; splitting first keeps it intact. The buffer
// holds only the unfinished tail between lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::llm {

class SseLineBuffer {
 public:
  void push(std::string_view bytes) { pending_.append(bytes); }
  // The next whole line without its line feed, trimmed of ASCII white space
  // at both ends (a carriage return goes too); nullopt until one is complete.
  std::optional<std::string> next_line();
  // Bytes of an unfinished line still held.
  bool has_partial() const { return pending_.size() > consumed_; }

 private:
  std::string pending_;
  std::size_t consumed_ = 0;
};

}  // namespace orvane::llm

#include "llm/sse_line_buffer.hpp"

#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace orvane::llm {

std::optional<std::string> SseLineBuffer::next_line() {
  auto lf = pending_.find('\n', consumed_);
  if (lf == std::string::npos) {
    // Compact once everything before the tail has been handed out.
    if (consumed_ > 0) {
      pending_.erase(0, consumed_);
      consumed_ = 0;
    }
    return std::nullopt;
  }
  std::string_view line(pending_.data() + consumed_, lf - consumed_);
  consumed_ = lf + 1;
  return util::to_valid_utf8(util::trim_ascii_space(line));
}

}  // namespace orvane::llm

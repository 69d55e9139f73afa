#include "llm/sse_line_buffer.hpp"

#include "util/utf8.hpp"

namespace orvane::llm {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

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
  return util::to_valid_utf8(trim(line));
}

}  // namespace orvane::llm

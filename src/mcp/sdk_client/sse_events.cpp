/*
 * Turns pushed bytes into events: next takes lines from next_line and gathers fields in current_
 * until an empty line, so an event split over several pushes carries on where it stopped.
 */
#include "mcp/sdk_client/sse_events.hpp"

namespace orvane::mcp::sdk_client {

// The view points into pending_ and is good only until the next push or next_line call.
std::optional<std::string_view> SseEventParser::next_line() {
  std::string_view rest(pending_);
  rest.remove_prefix(consumed_);
  auto end = rest.find_first_of("\r\n");
  if (end == std::string_view::npos) {
    if (rest.size() > max_line_) overflowed_ = true;
    // Keep only the unfinished line.
    pending_.erase(0, consumed_);
    consumed_ = 0;
    return std::nullopt;
  }
  // A lone CR at the end may be the first half of CR LF: wait for more.
  if (rest[end] == '\r' && end + 1 == rest.size()) return std::nullopt;
  // For "ab\r\ncd" end is 2 and skip is 2, so the next line starts at 4. The check above keeps end
  // + 1 in range.
  std::size_t skip = rest[end] == '\r' && rest[end + 1] == '\n' ? 2 : 1;
  consumed_ += end + skip;
  if (end > max_line_) {
    overflowed_ = true;
    return std::nullopt;
  }
  return rest.substr(0, end);
}

std::optional<SseEvent> SseEventParser::next() {
  while (!overflowed_) {
    auto line = next_line();
    if (!line) return std::nullopt;
    if (line->empty()) {
      if (current_.has_data || !current_.name.empty()) {
        SseEvent event = std::move(current_);
        current_ = {};
        // An event with a name but no data is dropped.
        if (event.has_data) return event;
      }
      continue;
    }
    if (line->front() == ':') continue;
    auto colon = line->find(':');
    std::string_view field = line->substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view{} : line->substr(colon + 1);
    // Only one space goes: "data:  x" keeps " x".
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (field == "event") {
      current_.name = value;
    } else if (field == "data") {
      if (current_.has_data) current_.data += '\n';
      current_.data += value;
      current_.has_data = true;
      // Many short data lines could otherwise grow without bound.
      if (current_.data.size() > max_line_) overflowed_ = true;
    }
  }
  return std::nullopt;
}

}  // namespace orvane::mcp::sdk_client

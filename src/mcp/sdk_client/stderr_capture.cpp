/*
 * Reads a child's stderr to its end and keeps a bounded, cleaned tail of its lines.
 * drain_child_stderr cuts the bytes into lines and hands them to push, which repairs the UTF-8,
 * strips controls, replaces the given values and trims before storing. The stored lines sit behind
 * tail_ and its mutex, where lines and dependency_signal read them, also while the drain is
 * running.
 */
#include "mcp/sdk_client/stderr_capture.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>

#include "util/utf8.hpp"

namespace orvane::mcp::sdk_client {

namespace {

constexpr std::string_view kRedacted = "[REDACTED]";
constexpr std::size_t kMaxDependencyName = 128;

// Decodes one scalar at `i` of valid UTF-8; returns its length.
std::size_t scalar_at(std::string_view s, std::size_t i, char32_t& cp) {
  // The lead byte gives the length, and each further byte adds six bits: E2 82 AC starts as 0x02,
  // becomes 0x82, then 0x20AC. Invalid input could read past the end.
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  cp = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

// Drops control characters except tab, and whole ESC [ sequences up to their final byte, so ESC
// "[31mred" becomes "red".
std::string strip_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    std::size_t len = scalar_at(s, i, cp);
    if (cp == 0x1B) {
      if (i + 1 < s.size() && s[i + 1] == '[') {
        std::size_t j = i + 2;
        while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7E)) ++j;
        // A sequence without a final byte swallows the rest of the line.
        i = j < s.size() ? j + 1 : s.size();
      } else {
        // Any other escape loses only the ESC itself; the text after it stays.
        i += 1;
      }
      continue;
    }
    const bool control = (cp < 0x20 && cp != '\t') || (cp >= 0x7F && cp <= 0x9F);
    if (!control) out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

// The value must not be empty. The search goes on behind the inserted text, so it ends even if the
// value occurs within the replacement.
void replace_all(std::string& text, std::string_view value) {
  for (std::size_t pos = text.find(value); pos != std::string::npos; pos = text.find(value, pos + kRedacted.size()))
    text.replace(pos, value.size(), kRedacted);
}

// A line cut at the edge may end with the start of a secret: replace that too.
void redact_cut_tail(std::string& text, std::string_view value) {
  std::string_view body(text);
  // A cut inside a multi-byte character can leave replacement characters at the end, which would
  // hide the match.
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  while (body.ends_with(kReplacement)) body.remove_suffix(kReplacement.size());
  // Tries the longest start first; the whole value was already handled by replace_all. With
  // "hunter2" and a line ending in "pw=hunt", 6 and 5 fail, 4 matches, and the end becomes
  // "pw=[REDACTED]". An empty value would wrap size() - 1.
  for (std::size_t k = std::min(value.size() - 1, body.size()); k > 0; --k) {
    if (body.ends_with(value.substr(0, k))) {
      text.replace(body.size() - k, text.size() - (body.size() - k), kRedacted);
      return;
    }
  }
}

// Line breaks such as CR and U+0085 are not listed because strip_controls has removed them by
// then.
bool is_unicode_space(char32_t cp) {
  return cp == ' ' || cp == '\t' || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string trim_unicode(const std::string& s) {
  std::size_t begin = 0, end = s.size();
  while (begin < end) {
    char32_t cp;
    std::size_t len = scalar_at(s, begin, cp);
    if (!is_unicode_space(cp)) break;
    begin += len;
  }
  while (end > begin) {
    // Steps back over continuation bytes (10xxxxxx) to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    scalar_at(s, start, cp);
    if (!is_unicode_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// "No module named 'yaml'" with the marker up to the first quote gives yaml; without a closing
// quote there is no result.
std::optional<std::string> quoted_after(std::string_view line, std::string_view marker) {
  auto at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  auto start = at + marker.size();
  auto close = line.find('\'', start);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(line.substr(start, close - start));
}

// Keeps arbitrary child output out of the reported name. Paths and scoped names fail because of
// the slash.
bool plain_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxDependencyName && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

}  // namespace

void SanitizedStderrCapture::push(std::string_view line, const std::vector<std::string>& redactions) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  // Measured on the raw bytes, before cleaning changes the length.
  const bool cut = line.size() > kStderrLineBytesUsed;
  // Controls go before the redaction, so a value broken up by colour codes is still found. The
  // decoding helpers also rely on the valid UTF-8 made here.
  std::string text = strip_controls(util::to_valid_utf8(line.substr(0, kStderrLineBytesUsed)));
  for (const auto& value : redactions) {
    if (value.empty()) continue;
    replace_all(text, value);
    if (cut) redact_cut_tail(text, value);
  }
  text = trim_unicode(text);
  if (text.empty()) return;
  std::lock_guard lock(tail_->mu);
  tail_->total_bytes += text.size();
  tail_->lines.push_back(std::move(text));
  // The oldest lines go first, until both limits hold.
  while (tail_->lines.size() > kStderrMaxLines || (tail_->total_bytes > kStderrMaxBytes && !tail_->lines.empty())) {
    tail_->total_bytes -= std::min(tail_->total_bytes, tail_->lines.front().size());
    tail_->lines.pop_front();
  }
}

std::optional<DependencySignal> SanitizedStderrCapture::dependency_signal() const {
  std::lock_guard lock(tail_->mu);
  // Searches from the newest line back, so the latest failure wins.
  for (auto it = tail_->lines.rbegin(); it != tail_->lines.rend(); ++it) {
    const std::string& line = *it;
    auto candidate = quoted_after(line, "No module named '");
    if (!candidate) candidate = quoted_after(line, "Cannot find module '");
    // A name that isn't plain falls through to the markers: "Cannot find module './a'" still gives
    // a signal, but without a name.
    if (candidate && plain_name(*candidate)) return DependencySignal{"dependency_missing", *candidate};
    for (std::string_view marker : {"MODULE_NOT_FOUND", "Cannot find module", "command not found"})
      if (line.find(marker) != std::string::npos) return DependencySignal{"dependency_missing", std::nullopt};
  }
  return std::nullopt;
}

std::vector<std::string> SanitizedStderrCapture::lines() const {
  std::lock_guard lock(tail_->mu);
  return {tail_->lines.begin(), tail_->lines.end()};
}

runtime::Task<void> SanitizedStderrCapture::wait_drained() const {
  auto tail = tail_;
  co_await tail->drained.receive();
}

runtime::Task<void> drain_child_stderr(boost::asio::posix::stream_descriptor pipe, std::vector<std::string> redactions,
                                       SanitizedStderrCapture capture) {
  // Also when the task is aborted and unwinds.
  struct Finish {
    SanitizedStderrCapture& capture;
    ~Finish() { capture.finish(); }
  } finish{capture};
  std::array<char, 8192> buffer;
  std::string line;  // bounded: the rest of an overlong line is read and dropped
  while (true) {
    // as_tuple returns end of file and errors as ec instead of throwing, so the last line below is
    // still stored.
    auto [ec, n] = co_await pipe.async_read_some(boost::asio::buffer(buffer),
                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec || n == 0) break;
    std::string_view chunk(buffer.data(), n);
    while (!chunk.empty()) {
      auto newline = chunk.find('\n');
      auto piece = chunk.substr(0, newline == std::string_view::npos ? chunk.size() : newline + 1);
      chunk.remove_prefix(piece.size());
      // Appends only what fits: with 10 bytes of room, a 50-byte piece adds 10, and a full line
      // adds none. The line end is found in the chunk, so it counts even when its LF was dropped.
      line.append(piece.substr(0, kStderrLineBytesRead - std::min(line.size(), kStderrLineBytesRead)));
      if (newline != std::string_view::npos) {
        capture.push(line, redactions);
        line.clear();
      }
    }
  }
  // The output may end without a final LF.
  if (!line.empty()) capture.push(line, redactions);
}

}  // namespace orvane::mcp::sdk_client

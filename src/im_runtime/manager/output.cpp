/*
 * Turns the connector's raw byte stream into log records without keeping any text. The drain cuts
 * the stream at line feeds and carries a line's state across reads: a running hash, a byte count
 * and a bounded head, so a line longer than the read buffer costs little memory. When a line ends,
 * its head goes to the classifier, and the resulting class, hash prefix and count go to one shared
 * logging helper. A line already in memory takes the same route in a single call.
 */
#include "im_runtime/manager/output.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

#include "logging/logger.hpp"
#include "util/sha256.hpp"
#include "util/ascii.hpp"

namespace orvane::im_runtime::manager {

namespace {

constexpr std::string_view kOutputTarget = "orvane::im_runtime::manager";
constexpr std::size_t kReadBuffer = 8 * 1024;
// Only this much of a line is looked at for its class; all of it is hashed.
constexpr std::size_t kClassifiedBytes = 64 * 1024;

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Expects text already in lower case. The first match wins, so "error: config unauthorized" is
// "authentication", not "configuration".
std::string_view error_class(std::string_view lower) {
  if (contains(lower, "unauthorized") || contains(lower, "forbidden") || contains(lower, "invalid token"))
    return "authentication";
  if (contains(lower, "address already in use")) return "address_in_use";
  if (contains(lower, "config") && contains(lower, "error")) return "configuration";
  return "runtime_error";
}

// Only a plain event is logged at debug level; each error class shares the third message and is
// told apart by its category field.
void log_line(std::string_view source, std::string_view category, const std::string& hash, std::size_t bytes) {
  const bool event = category == "runtime_event";
  const bool warning = category == "runtime_warning";
  std::string_view message = event     ? "cc-connect 产生本地运行日志"
                             : warning ? "cc-connect 报告本地运行警告"
                                       : "cc-connect 报告本地运行错误";
  logging::log(event ? logging::Level::Debug : logging::Level::Warn, kOutputTarget, message,
               {{"operation", "im.runtime.cc_connect"},
                {"source", source},
                {"output_category", category},
                {"output_hash_prefix", hash.substr(0, 12)},
                {"output_bytes", bytes}});
}

}  // namespace

std::string_view classify_runtime_output(std::string_view line) {
  const std::string lower = util::ascii_lower(line);
  std::string_view rest = lower;
  // Compares whole tokens, so "error:" with its colon does not count. The first deciding token
  // wins: "level=WARN retry after error" is a warning.
  while (!rest.empty()) {
    while (!rest.empty() && is_separator(rest.front())) rest.remove_prefix(1);
    std::size_t end = 0;
    while (end < rest.size() && !is_separator(rest[end])) ++end;
    std::string_view token = rest.substr(0, end);
    rest.remove_prefix(end);
    if (token == "warn" || token == "level=warn") return "runtime_warning";
    if (token == "error" || token == "level=error") return error_class(lower);
  }
  return "runtime_event";
}

void log_runtime_output_line(std::string_view source, std::string_view line_bytes) {
  log_line(source, classify_runtime_output(line_bytes.substr(0, kClassifiedBytes)), util::sha256_hex(line_bytes),
           line_bytes.size());
}

runtime::Task<void> drain_runtime_output(boost::asio::posix::stream_descriptor stream, std::string source) {
  std::array<char, kReadBuffer> buffer{};
  // The current line: hashed as it comes, its head kept for the class.
  auto hash = std::make_unique<util::Sha256>();
  std::string head;
  std::size_t bytes = 0;
  bool pending_cr = false;  // a "\r" that ends the line if "\n" follows
  bool any = false;
  // Each line gets a fresh hasher, so its hash depends on its own bytes alone.
  auto finish = [&] {
    log_line(source, classify_runtime_output(head), hash->finish_hex(), bytes);
    hash = std::make_unique<util::Sha256>();
    head.clear();
    bytes = 0;
    pending_cr = false;
    any = false;
  };
  // A final "\r" is held back because its "\n" may come with the next read. "ok\r" then "\n"
  // counts 2 bytes; "ok\r" then "x" counts 4, the "\r" included.
  auto take = [&](std::string_view piece) {
    if (piece.empty()) return;
    any = true;
    if (pending_cr) {
      hash->update("\r");
      if (head.size() < kClassifiedBytes) head.push_back('\r');
      ++bytes;
      pending_cr = false;
    }
    if (piece.back() == '\r') {
      pending_cr = true;
      piece.remove_suffix(1);
    }
    hash->update(piece);
    if (head.size() < kClassifiedBytes) head.append(piece.substr(0, kClassifiedBytes - head.size()));
    bytes += piece.size();
  };
  for (;;) {
    auto [error, n] = co_await stream.async_read_some(boost::asio::buffer(buffer),
                                                      boost::asio::as_tuple(boost::asio::use_awaitable));
    // Bytes are consumed before the error is looked at, so nothing that arrived with it is lost.
    std::string_view chunk(buffer.data(), n);
    while (!chunk.empty()) {
      auto newline = chunk.find('\n');
      if (newline == std::string_view::npos) {
        take(chunk);
        break;
      }
      take(chunk.substr(0, newline));
      any = true;
      pending_cr = false;  // "\r\n": the carriage return is part of the ending
      finish();
      chunk.remove_prefix(newline + 1);
    }
    if (error) break;
  }
  // The last line may lack a line feed; a held "\r" is then content and is counted.
  if (any || pending_cr) {
    if (pending_cr) {
      hash->update("\r");
      ++bytes;
      head.push_back('\r');
    }
    finish();
  }
}

}  // namespace orvane::im_runtime::manager

/*
 * Reads one HTTP request from a connection, splits it into its parts and formats the JSON answer.
 * read_http_request collects raw bytes until the request looks complete or the peer closes.
 * ParsedHttpRequest::parse works on that buffer and checks the head again, since a closed
 * connection can leave it cut off. HttpResponse pairs a body with a status, and to_bytes turns
 * both into the bytes to send.
 */
#include "workflow_html_runtime/http.hpp"

#include <boost/asio/buffer.hpp>
#include <fmt/format.h>

#include <charconv>

#include "chat/text.hpp"
#include "util/compact_json.hpp"
#include "util/utf8.hpp"
#include "util/ascii.hpp"

namespace orvane::workflow_html_runtime {

namespace {

// Makes the text valid UTF-8, then splits at each line feed and drops one carriage return before
// it, so "a\r\nb" gives "a" and "b".
std::vector<std::string> head_lines(std::string_view head) {
  const std::string text = util::to_valid_utf8(head);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The comparison includes the end position, so an empty head still gives one empty line and a
  // text ending in a line feed gives a last empty one.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    auto line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// The whole text must be one number that fits: "42" and "+42" give 42, while "", "+", "-1", "4 2"
// and an overflowing value give none. The plus is removed by hand because from_chars does not
// accept it.
std::optional<std::size_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

HttpResponse failure(std::string status, std::string message) {
  return {nlohmann::json{{"success", false}, {"error", std::move(message)}}, std::move(status)};
}

}  // namespace

std::optional<std::size_t> find_header_end(std::string_view bytes) {
  auto at = bytes.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

// Takes the first Content-Length that parses. A value that does not is passed over, so "x"
// followed by "5" in a second such line gives 5.
std::optional<std::size_t> parse_content_length(std::string_view head) {
  for (const auto& line : head_lines(head)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (util::ascii_lower(line.substr(0, colon)) != "content-length") continue;
    if (auto value = parse_unsigned(chat::trim(std::string_view(line).substr(colon + 1)))) return value;
  }
  return std::nullopt;
}

// The method and path are the first two words of the request line; further words, such as the
// version, are ignored. "GET /x HTTP/1.1" gives "GET" and "/x".
Result<ParsedHttpRequest> ParsedHttpRequest::parse(std::string_view bytes) {
  auto end = find_header_end(bytes);
  if (!end) return fail(OrvaneError::invalid_input("HTTP 请求头不完整"));
  auto lines = head_lines(bytes.substr(0, *end));
  if (lines.empty()) return fail(OrvaneError::invalid_input("HTTP 请求行缺失"));
  std::vector<std::string> words;
  std::string_view rest = lines.front();
  while (true) {
    rest = chat::trim_start(rest);
    if (rest.empty()) break;
    auto space = rest.find_first_of(" \t");
    words.emplace_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    // The separator itself stays in front; the trim at the top of the loop removes it, along with
    // any run of blanks.
    rest.remove_prefix(space);
  }
  if (words.empty()) return fail(OrvaneError::invalid_input("HTTP method 缺失"));
  if (words.size() < 2) return fail(OrvaneError::invalid_input("HTTP path 缺失"));
  ParsedHttpRequest request{.method = words[0], .path = words[1], .headers = {}, .body = {}};
  // Starts after the request line. Only the first colon splits, so "Host: a:80" keeps the value
  // "a:80", and a line without a colon is skipped.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    std::string_view line = lines[i];
    request.headers.emplace_back(util::ascii_lower(chat::trim(line.substr(0, colon))),
                                 std::string(chat::trim(line.substr(colon + 1))));
  }
  // Skips the four bytes of the blank line. They were found above, so the offset cannot pass the
  // end.
  request.body = std::string(bytes.substr(*end + 4));
  return request;
}

// Stored names are lower case, so the wanted one is lowered too. Of repeated headers the first is
// returned.
std::optional<std::string> ParsedHttpRequest::header(std::string_view name) const {
  const auto wanted = util::ascii_lower(name);
  for (const auto& [key, value] : headers)
    if (key == wanted) return value;
  return std::nullopt;
}

// A peer that closes early is no error here: the bytes so far are returned, and parse refuses them
// if the head is incomplete. Without an announced length, reading stops as soon as the head is
// there.
runtime::Task<Result<std::string>> read_http_request(http::Connection& connection) {
  std::string buffer;
  std::optional<std::size_t> content_length;
  std::array<char, 4096> chunk{};
  while (true) {
    auto [ec, n] = co_await connection.read_some(boost::asio::buffer(chunk));
    if (ec == boost::asio::error::eof) break;
    if (ec) co_return fail(OrvaneError::io(std::error_code(ec.value(), std::system_category()), "read"));
    if (n == 0) break;
    buffer.append(chunk.data(), n);
    // The limit covers head and body together and is tested after each append, so the buffer can
    // exceed it by at most one chunk before the request is refused.
    if (buffer.size() > kMaxRequestBytes) co_return fail(OrvaneError::invalid_input("HTTP 请求过大"));
    auto end = find_header_end(buffer);
    if (end && !content_length) content_length = parse_content_length(std::string_view(buffer).substr(0, *end));
    if (!end) continue;
    // With 120 bytes read and the head ending at 80, 36 body bytes are here; an announced length
    // of 50 keeps the loop reading until the buffer holds 134.
    const std::size_t body = buffer.size() >= *end + 4 ? buffer.size() - *end - 4 : 0;
    if (content_length && body < *content_length) continue;
    break;
  }
  co_return buffer;
}

HttpResponse HttpResponse::error(std::string message) {
  return failure("500 Internal Server Error", std::move(message));
}
HttpResponse HttpResponse::forbidden(std::string message) { return failure("403 Forbidden", std::move(message)); }
HttpResponse HttpResponse::not_found() { return failure("404 Not Found", "Not found"); }

// The body is serialised first because its size in bytes goes into the head. If that throws, for
// example on text that is not valid UTF-8, an empty object is sent under the same status.
std::string HttpResponse::to_bytes() const {
  std::string payload;
  try {
    payload = util::compact_json(body);
  } catch (const std::exception&) {
    payload = "{}";
  }
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: {}\r\n"
      "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: Content-Type, X-ORVANE-Workflow-Token\r\n"
      "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\nConnection: close\r\n\r\n{}",
      status, payload.size(), payload);
}

}  // namespace orvane::workflow_html_runtime

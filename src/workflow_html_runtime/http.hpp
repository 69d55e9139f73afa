// The runtime's own HTTP/1.1 framing: one request per connection, read whole
// (at most 1 MiB), one JSON answer with fixed head lines, then close. Not the
// Beast framing of src/http/: that one answers oversized requests with 413 and
// keeps connections alive, while a refused request here gets no answer. The
// loopback server of src/http/ still accepts the connections and holds the
// read, idle and write deadlines and the connection cap.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contracts/error.hpp"
#include "http/server.hpp"
#include "runtime/runtime.hpp"

namespace orvane::workflow_html_runtime {

inline constexpr std::size_t kMaxRequestBytes = 1024 * 1024;

std::optional<std::size_t> find_header_end(std::string_view bytes);
std::optional<std::size_t> parse_content_length(std::string_view head);

struct ParsedHttpRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  static Result<ParsedHttpRequest> parse(std::string_view bytes);
  std::optional<std::string> header(std::string_view name) const;
};

// Reads until the head and the announced body have arrived or the peer closed;
// a deadline that passes first fails the read.
runtime::Task<Result<std::string>> read_http_request(http::Connection& connection);

struct HttpResponse {
  nlohmann::json body;
  std::string status;

  static HttpResponse ok(nlohmann::json body) { return {std::move(body), "200 OK"}; }
  static HttpResponse error(std::string message);
  static HttpResponse forbidden(std::string message);
  static HttpResponse not_found();
  std::string to_bytes() const;
};

}  // namespace orvane::workflow_html_runtime

/*
 * Collects a request's bytes until the length named in its head is reached, checks the bearer
 * token in that head, and builds the answer. The header lookup is shared by the length and the
 * token check and returns views into the caller's text, so that text must outlive the result. On
 * the way out an error is reduced to a fixed public code, the code gives the status, and
 * http_response writes both head and body.
 */
#include "im_runtime/bridge/framing.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <limits>

#include "agent_runtime/control_state.hpp"
#include "chat/text.hpp"
#include "util/compact_json.hpp"
#include "util/utf8.hpp"

namespace orvane::im_runtime::bridge {

namespace {

namespace asio = boost::asio;
using Kind = OrvaneError::Kind;

constexpr std::string_view kBearer = "Bearer ";

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Only A to Z are folded, whatever the locale; other bytes must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The trimmed value of the first header line named `name`, if any. Lines
// are split at "\n" with a trailing "\r" removed; lines without ":" skipped.
std::optional<std::string_view> first_header(std::string_view lines, std::string_view name) {
  while (!lines.empty()) {
    // A last line without "\n" gives npos: substr then takes the rest, and `lines` becomes empty
    // so the loop ends.
    const auto end = lines.find('\n');
    std::string_view line = lines.substr(0, end);
    lines = end == std::string_view::npos ? std::string_view{} : lines.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (iequals_ascii(chat::trim(line.substr(0, colon)), name)) return chat::trim(line.substr(colon + 1));
  }
  return std::nullopt;
}

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    default: return "Error";
  }
}

}  // namespace

Result<std::optional<std::uint64_t>> content_length(std::string_view head) {
  // Kept in a local because `value` and `digits` point into it. The request line is still in this
  // text; "POST /x HTTP/1.1" has no colon and is skipped.
  const std::string text = util::to_valid_utf8(head);
  auto value = first_header(text, "content-length");
  if (!value) return std::optional<std::uint64_t>{};
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t length = 0;
  const auto* end = digits.data() + digits.size();
  // A lone "+" leaves nothing and "++5" leaves "+5", so both are refused here. from_chars alone
  // would accept "12ab" as 12.
  const bool all_digits =
      !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  const auto parsed = all_digits ? std::from_chars(digits.data(), end, length) : std::from_chars_result{};
  // from_chars reports a number above 64 bits as an error, for example 18446744073709551616.
  if (!all_digits || parsed.ec != std::errc() || parsed.ptr != end)
    return fail(OrvaneError::invalid_input("invalid_content_length"));
  return std::optional<std::uint64_t>(length);
}

Result<void> authorize(std::string_view head, std::string_view token) {
  const auto unauthorized = [] { return fail(OrvaneError::security_violation("unauthorized")); };
  // The search starts after the request line; a head without a line break has no headers and so no
  // token.
  const auto line_end = head.find('\n');
  if (line_end == std::string_view::npos) return unauthorized();
  auto value = first_header(head.substr(line_end + 1), "authorization");
  // "Bearer " is 7 bytes, so a 32-byte token needs a value of exactly 39. The scheme is matched
  // with its case, unlike the header name. After this check both texts given to constant_time_eq
  // have the same length.
  if (!value || value->size() != token.size() + kBearer.size() || !value->starts_with(kBearer)) return unauthorized();
  if (!agent_runtime::control_server::constant_time_eq(value->substr(kBearer.size()), token)) return unauthorized();
  return {};
}

std::string http_response(std::uint16_t status, const nlohmann::json& body) {
  // Serialised first because the header needs its size, which counts UTF-8 bytes and not
  // characters.
  const std::string text = util::compact_json(body);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status));
  out += "\r\ncontent-type: application/json; charset=utf-8\r\ncontent-length: " + std::to_string(text.size());
  out += "\r\nconnection: close\r\n\r\n";
  out += text;
  return out;
}

std::string_view public_error_code(const OrvaneError& error) {
  // Messages are only compared, never returned: the result is a literal, so it outlives the error
  // and carries no internal detail.
  const std::string& message = error.detail();
  switch (error.kind()) {
    case Kind::Validation:
      if (message == "im_acp_session_start_aborted") return "im_acp_session_start_aborted";
      if (message == "im_acp_session_busy") return "im_acp_session_busy";
      return "im_acp_invalid_request";
    case Kind::Timeout: return "im_acp_timeout";
    case Kind::SecurityViolation: return "unauthorized";
    case Kind::RuntimeUnavailable: return "im_acp_pi_unavailable";
    case Kind::Config: return "im_acp_model_route_unavailable";
    case Kind::InvalidInput:
      // Exact messages come before the search for "attachment", which gathers the limit, size and
      // path failures under one code. "im_acp_permission_not_found" is not equal to "not_found",
      // so it ends as im_acp_invalid_request with status 400.
      if (message == "im_acp_no_active_run") return "im_acp_no_active_run";
      if (message == "not_found") return "not_found";
      if (message.find("attachment") != std::string::npos) return "im_acp_attachment_invalid";
      return "im_acp_invalid_request";
    default: return "im_acp_internal";
  }
}

std::uint16_t status_for_code(std::string_view code) {
  if (code == "not_found") return 404;
  if (code == "unauthorized") return 401;
  return 400;
}

OrvaneError map_runtime_error(OrvaneError error) {
  if (error.kind() == Kind::RuntimeUnavailable) return OrvaneError::runtime_unavailable("im_acp_pi_unavailable");
  return error;
}

runtime::Task<Result<std::string>> read_http_request(http::Connection& connection) {
  std::string buffer;
  buffer.reserve(kInitialBufferBytes);
  std::array<char, kReadChunkBytes> chunk{};
  std::optional<std::size_t> head_end;
  for (;;) {
    auto [error, read] = co_await connection.read_some(asio::buffer(chunk));
    // Asio reports an orderly close as the error eof, so this must come before the general error
    // check. The buffer may be empty or hold half a body.
    if (error == asio::error::eof || (!error && read == 0)) co_return buffer;
    if (error == asio::error::timed_out) co_return fail(OrvaneError::timeout("im_bridge_request_timeout"));
    if (error) co_return fail(OrvaneError::io(error, "IM ACP bridge read"));
    buffer.append(chunk.data(), read);
    // Tested after the append, so the buffer can reach 2,097,152 + 8,192 bytes before the read
    // fails; exactly 2,097,152 is still accepted.
    if (buffer.size() > kMaxRequestBytes) co_return fail(OrvaneError::invalid_input("im_bridge_request_too_large"));
    if (!head_end) {
      if (buffer.size() < 4) continue;
      // Searched from the start each time, so a blank line split between two reads is found.
      const auto found = buffer.find("\r\n\r\n");
      if (found == std::string::npos) continue;
      head_end = found;
    }
    auto length = content_length(std::string_view(buffer).substr(0, *head_end));
    if (!length) co_return fail(std::move(length.error()));
    if (!*length) co_return fail(OrvaneError::invalid_input("content_length_required"));
    // A body that cannot fit is never complete; the size cap ends the read.
    const std::uint64_t room = kMaxRequestBytes - (*head_end + 4);
    // Compared before the sum below, so a huge length cannot wrap `total`. With the head ending at
    // 100, room is 2,097,152 - 104 = 2,097,048; it cannot go below zero because the buffer already
    // holds the head within the cap.
    if (**length > room) continue;
    const std::size_t total = *head_end + 4 + static_cast<std::size_t>(**length);
    if (buffer.size() >= total) {
      // With the head ending at 100 and a length of 20, total is 124; of 130 bytes received the
      // last 6 are cut.
      buffer.resize(total);
      co_return buffer;
    }
  }
}

}  // namespace orvane::im_runtime::bridge

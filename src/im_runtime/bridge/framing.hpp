// The IM agent bridge's wire: one request per connection, framed by a
// required Content-Length and bounded to 2 MiB, answered once with a
// byte-exact HTTP/1.1 response and closed. This is the bridge's own reader,
// not the generic server's: a framing fault gets no answer at all, the first
// Content-Length header decides, and what arrived when the peer closes its
// side is dispatched as it is. Also here: the bearer check and the mapping of
// errors to the public codes and statuses the connector sees.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "contracts/error.hpp"
#include "http/server.hpp"
#include "runtime/runtime.hpp"

namespace orvane::im_runtime::bridge {

inline constexpr std::size_t kMaxRequestBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kReadChunkBytes = 8192;
inline constexpr std::size_t kInitialBufferBytes = 16 * 1024;

// The first Content-Length of the head (name without ASCII case, value
// trimmed, decimal with an optional "+"); none without such a header;
// invalid input "invalid_content_length" for any other value.
Result<std::optional<std::uint64_t>> content_length(std::string_view head);

// The first Authorization header's trimmed value must be "Bearer " and the
// token, compared in constant time; else security violation "unauthorized".
Result<void> authorize(std::string_view head, std::string_view token);

// The whole answer: status line, the three headers, compact JSON body.
std::string http_response(std::uint16_t status, const nlohmann::json& body);

std::string_view public_error_code(const OrvaneError& error);
std::uint16_t status_for_code(std::string_view code);
// A runtime-unavailable error gets the message "im_acp_pi_unavailable".
OrvaneError map_runtime_error(OrvaneError error);

// Reads one request: bytes up to the end of the declared body (anything
// after it dropped), or everything received when the peer closes first.
// Fails on a framing fault, a socket error, or a timeout when the
// connection's deadline passes first.
runtime::Task<Result<std::string>> read_http_request(http::Connection& connection);

}  // namespace orvane::im_runtime::bridge

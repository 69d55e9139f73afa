// The loopback responder behind "http://127.0.0.1:<port>/oauth/mcp": reads
// each connection's request line (at most 4,096 bytes, within 10 s, each
// connection on its own), recognises the authorization response in the
// query, answers the browser with a short page and hands back the code, a
// cancellation or a failure. One 180 s deadline covers the whole wait;
// requests that are not the callback, or carry the wrong state, are answered
// and the wait goes on.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http/callback_listener.hpp"
#include "runtime/runtime.hpp"

namespace orvane::mcp::oauth {

inline constexpr std::chrono::seconds kCallbackDeadline{180};
inline constexpr std::size_t kCallbackReadBytes = 4096;
inline constexpr std::chrono::milliseconds kCallbackReadLimit{10'000};

struct CallbackCode {
  std::string code;
  std::string state;
};

struct CallbackOutcome {
  enum class Kind { Code, StateMismatch, NotCallback, Denied, Failed };
  Kind kind = Kind::NotCallback;
  CallbackCode code{};
  std::string message{};  // Failed: "授权失败: " + the provider's error
};

CallbackOutcome parse_callback(std::string_view request, std::string_view expected_state);
// The decoded value of the first parameter of that name, or none.
std::optional<std::string> extract_query_param(std::string_view url, std::string_view name);
// "+" as space, "%XX" as its byte, anything else kept; invalid UTF-8 as U+FFFD.
std::string url_decode(std::string_view text);
std::string callback_page(int status, std::string_view body_fragment);

struct CallbackCancelled {};
using LoopbackResult = std::expected<std::variant<CallbackCode, CallbackCancelled>, std::string>;

using CallbackListener = http::CallbackListener<LoopbackResult>;

// Bound to 127.0.0.1 on an ephemeral port, before the redirect is known.
runtime::Task<Result<CallbackListener>> bind_callback_listener(boost::asio::any_io_executor executor);

// Consumes the listener: it is closed when the wait returns.
runtime::Task<LoopbackResult> wait_for_loopback_code(CallbackListener listener, std::string expected_state,
                                                     std::chrono::steady_clock::duration deadline_after = kCallbackDeadline);

}  // namespace orvane::mcp::oauth

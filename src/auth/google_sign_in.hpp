// Google sign-in through the system browser: the public-client half of an
// authorization-code flow with PKCE (S256) and a loopback redirect. A one-off
// listener on 127.0.0.1 takes the browser's callback on "/oauth/google"; the
// cloud hands out the authorization URL and exchanges the code for tokens.
// The listener only answers GET "/oauth/google": anything else that reaches
// the port (a page icon, a pre-opened idle connection) is closed unanswered
// and the wait goes on. Every connection is read on its own with a deadline,
// so a silent one delays nothing, and the listener closes when the wait
// ends, whatever the outcome.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "auth/http_failure.hpp"
#include "auth/session_state.hpp"
#include "config/fwd.hpp"
#include "http/callback_listener.hpp"
#include "platform/fwd.hpp"
#include "runtime/runtime.hpp"

namespace orvane::auth {

inline constexpr std::chrono::seconds kGoogleCallbackDeadline{180};
// How long one connection may take to send its request line.
inline constexpr std::chrono::seconds kGoogleCallbackReadLimit{10};
inline constexpr std::size_t kGoogleCallbackMaxRequest = 4096;

std::string build_google_start_url(std::string_view base_url, std::string_view redirect_uri,
                                   std::string_view challenge);

enum class GoogleCallbackError { MissingCode, StateMismatch, AccessDenied, ProviderError, TimedOut, LocalServer };
struct GoogleConsentRefused {};
// The authorization code, a refused consent, or why no code came back.
using GoogleCallbackOutcome = std::variant<std::string, GoogleConsentRefused, GoogleCallbackError>;

// Reads the query of the request line in `request`.
std::expected<std::string, GoogleCallbackError> extract_google_callback_result(
    std::string_view request, std::optional<std::string_view> expected_state);
// True for a request line "GET /oauth/google[?...] ..." (the only requests
// the listener answers).
bool is_google_callback_request(std::string_view request);

using GoogleCallbackListener = http::CallbackListener<GoogleCallbackOutcome>;

// Bound to 127.0.0.1 on an ephemeral port, before the redirect is known.
runtime::Task<Result<GoogleCallbackListener>> bind_google_callback(boost::asio::any_io_executor executor);

// The listener is closed when the wait returns.
runtime::Task<GoogleCallbackOutcome> wait_for_google_callback(
    GoogleCallbackListener& listener, std::string expected_state,
    std::chrono::steady_clock::duration deadline = kGoogleCallbackDeadline);

std::string google_callback_success_page();
std::string google_callback_state_mismatch_page();
ClientFaultV1 google_callback_fault(GoogleCallbackError error);

// Null result: the user refused consent at Google.
runtime::Task<std::expected<std::optional<AuthResult>, ClientFaultV1>> auth_google_login(
    platform::Shell& shell, config::ConfigService& cfg, orvane::bug_report::BugReporter& reporter);

}  // namespace orvane::auth

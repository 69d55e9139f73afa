/*
 * Runs a browser sign-in from the first request to stored tokens. auth_google_login binds a
 * loopback listener, asks the cloud for an authorization URL, opens it, waits for the callback,
 * exchanges the code and persists the tokens. The listener's port is part of the redirect URI, so
 * binding has to come first. The redirect URI, the PKCE verifier and the state live on in that
 * coroutine because the exchange needs them again. The helpers before it parse the callback
 * request, build the browser's pages and turn failures into client faults.
 */
#include "auth/google_sign_in.hpp"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "auth/pkce.hpp"
#include "auth/unicode_text.hpp"
#include "auth/request.hpp"
#include "auth/sign_in.hpp"
#include "config/config_service.hpp"
#include "http/client.hpp"
#include "platform/shell.hpp"
#include "util/json_reader.hpp"
#include "util/utf8.hpp"

namespace orvane::auth {

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Used both to build the redirect URI and to recognise the callback; if the two differed, the
// browser's return would be ignored until the wait timed out.
constexpr std::string_view kCallbackPath = "/oauth/google";

// Cuts at the first line feed and drops one carriage return before it. Without a line feed the
// whole text comes back, a trailing carriage return included.
std::string_view first_line(std::string_view text) {
  auto end = text.find('\n');
  auto line = text.substr(0, end);
  if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Values go into the markup as they are, without escaping, so pass fixed text as the two callers
// here do, not text taken from a request.
std::string page(std::string_view accent, std::string_view heading, std::string_view message) {
  std::string html = R"(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Orvane Google 登录</title>
<style>
:root { color-scheme: light; --paper: #fff8e7; --surface: #fffdf5; --line: #eedca8; --line-soft: #efe7d5; --brand: #ffd84d; --ink: #1a1814; --muted: #6f685d; --accent: ACCENT; }
* { box-sizing: border-box; }
body { margin: 0; min-height: 100vh; display: grid; place-items: center; padding: 32px; background: radial-gradient(circle at 20% 20%, rgba(255, 216, 77, 0.28), transparent 28%), linear-gradient(135deg, var(--surface), var(--paper)); color: var(--ink); font-family: Inter, "Noto Sans SC", -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif; }
.card { width: 100%; max-width: 520px; border: 1px solid var(--line); border-radius: 8px; background: var(--surface); box-shadow: 0 18px 44px rgba(60, 42, 10, 0.08); overflow: hidden; }
.brand-line { height: 4px; background: var(--brand); }
.content { padding: 34px 34px 30px; }
.wordmark { display: flex; align-items: center; gap: 10px; font-size: 18px; font-weight: 800; }
.duck { width: 30px; height: 30px; border-radius: 8px; background: var(--brand); display: grid; place-items: center; }
.status { margin-top: 28px; display: flex; align-items: center; gap: 8px; font-size: 13px; font-weight: 700; color: var(--accent); }
.status::before { content: ""; width: 8px; height: 8px; border-radius: 50%; background: var(--accent); }
h1 { font-size: 26px; line-height: 1.25; }
p { font-size: 15px; line-height: 1.8; color: var(--muted); }
.hint { margin-top: 24px; padding-top: 18px; border-top: 1px solid var(--line-soft); font-size: 13px; color: var(--muted); }
</style>
</head>
<body>
<main class="card">
<div class="brand-line"></div>
<section class="content">
<div class="wordmark"><span class="duck">O</span><span>Orvane</span></div>
<div class="status">Google 登录</div>
<h1>HEADING</h1>
<p>MESSAGE</p>
<div class="hint">这个页面可以关闭，Orvane 桌面端会继续完成登录。</div>
</section>
</main>
</body>
</html>
)";
  // Replaces the first match only, and the search is case-sensitive, so "--accent" is not taken
  // for ACCENT. A marker missing from the template would make replace throw std::out_of_range.
  auto put = [&](std::string_view key, std::string_view value) {
    html.replace(html.find(key), key.size(), value);
  };
  put("ACCENT", accent);
  put("HEADING", heading);
  put("MESSAGE", message);
  return html;
}

// No Content-Length is sent: the end of the body is marked by closing the connection, which the
// last header announces. status_line must come without its line break.
std::string http_answer(std::string_view status_line, std::string_view body) {
  std::string out(status_line);
  out += "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

// Used for a start answer outside 200 to 299. 401 and 403 share one code, 408 counts as a
// time-out, and the rest, such as 404 or 503, become Cloud2101.
ClientFaultV1 start_status_fault(std::uint16_t status) {
  DesktopErrorCode code = status == 401 || status == 403 ? DesktopErrorCode::Auth1008
                          : status == 408                ? DesktopErrorCode::Net2002
                                                         : DesktopErrorCode::Cloud2101;
  return command_fault(code, "auth.google.start", "httpStatus", status);
}

struct GoogleStartResponse {
  std::string authorization_url;
  std::string state;
};

Result<GoogleStartResponse> read_google_start_response(std::string_view body) {
  auto value = util::parse_strict(body);
  if (!value) return fail(value.error());
  auto in = util::FieldReader::of(*value, "struct GoogleStartResponse");
  if (!in) return fail(in.error());
  auto url = in->required<std::string>("authorization_url");
  if (!url) return fail(url.error());
  auto state = in->required<std::string>("state");
  if (!state) return fail(state.error());
  // The system opener launches whatever handles the scheme: only web pages.
  if (!url->starts_with("https://") && !url->starts_with("http://"))
    return fail(OrvaneError::validation("authorization_url 不是 http(s) 地址"));
  return GoogleStartResponse{std::move(*url), std::move(*state)};
}

}  // namespace

// The redirect URI is a whole URL inside a query value, hence the encoding: a raw "&" or "#" in it
// would end the parameter early.
std::string build_google_start_url(std::string_view base_url, std::string_view redirect_uri,
                                   std::string_view challenge) {
  return strip_trailing_slashes(base_url) + "/auth/google/start?client=desktop&redirect_uri=" +
         encode_query_component(redirect_uri) + "&code_challenge=" + encode_query_component(challenge) +
         "&code_challenge_method=S256";
}

// Takes the text between "GET " and the next space and compares the part before "?" exactly. "GET
// /oauth/google?code=a HTTP/1.1" passes, "GET /oauth/google/ HTTP/1.1" does not. A missing space
// or "?" needs no special case, since substr(0, npos) keeps the rest.
bool is_google_callback_request(std::string_view request) {
  auto line = first_line(request);
  if (!line.starts_with("GET ")) return false;
  auto target = line.substr(4);
  target = target.substr(0, target.find(' '));
  return target.substr(0, target.find('?')) == kCallbackPath;
}

// Once a query is found, the checks run in a fixed order: state, then error, then code. A callback
// with a foreign state is therefore a StateMismatch whatever else it carries. Without
// expected_state that check is left out. With expected state "s", "?error=access_denied&state=s"
// gives AccessDenied, and "?state=s" alone gives MissingCode.
std::expected<std::string, GoogleCallbackError> extract_google_callback_result(
    std::string_view request, std::optional<std::string_view> expected_state) {
  auto line = first_line(request);
  if (line.empty()) return std::unexpected(GoogleCallbackError::MissingCode);
  auto pieces = orvane::auth::split_white_space(line);
  if (pieces.size() < 2) return std::unexpected(GoogleCallbackError::MissingCode);
  auto target = pieces[1];
  auto mark = target.find('?');
  if (mark == std::string_view::npos) return std::unexpected(GoogleCallbackError::MissingCode);
  auto query = target.substr(mark + 1);

  std::optional<std::string> code, error, state;
  // The last round is the piece without a following "&", so an empty query still makes one
  // harmless round. For repeated keys the last value wins, except that a blank code never replaces
  // one already read.
  while (true) {
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    auto eq = piece.find('=');
    auto key = piece.substr(0, eq);
    // Only values are decoded; keys are compared as sent. A key without "=" counts as present with
    // an empty value, so a bare "error" ends as ProviderError.
    std::string value = eq == std::string_view::npos ? std::string() : decode_query_component(piece.substr(eq + 1));
    if (key == "code") {
      if (!orvane::auth::is_blank(value)) code = std::move(value);
    } else if (key == "error") {
      error = std::move(value);
    } else if (key == "state") {
      state = std::move(value);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (expected_state && (!state || *state != *expected_state))
    return std::unexpected(GoogleCallbackError::StateMismatch);
  if (error)
    return std::unexpected(*error == "access_denied" ? GoogleCallbackError::AccessDenied
                                                     : GoogleCallbackError::ProviderError);
  if (!code) return std::unexpected(GoogleCallbackError::MissingCode);
  return std::move(*code);
}

// The request size and the time per connection are fixed at binding; the wait later adds only the
// judge and the overall deadline.
runtime::Task<Result<GoogleCallbackListener>> bind_google_callback(boost::asio::any_io_executor executor) {
  auto starting = GoogleCallbackListener::start(executor, kGoogleCallbackMaxRequest, kGoogleCallbackReadLimit);
  co_return co_await std::move(starting);
}

runtime::Task<GoogleCallbackOutcome> wait_for_google_callback(GoogleCallbackListener& listener,
                                                              std::string expected_state, Clock::duration deadline) {
  // Judges one request. A reply pairs an optional answer for the browser with an optional outcome,
  // and the wait goes on as long as the outcome is empty. The state is captured by copy because
  // the judge is moved into the wait.
  auto judge = [expected_state](std::string_view head) -> GoogleCallbackListener::Reply {
    auto request = util::to_valid_utf8(head);
    // Not the callback (an icon, an idle pre-connection): closed unanswered.
    if (!is_google_callback_request(request)) return {};
    auto result = extract_google_callback_result(request, expected_state);
    if (result) return {http_answer("HTTP/1.1 200 OK", google_callback_success_page()), std::move(*result)};
    // A foreign state gets a page but no outcome, so a stale tab cannot end the current sign-in.
    // The other errors carry an outcome and no page: they end the wait.
    switch (result.error()) {
      case GoogleCallbackError::StateMismatch:
        return {http_answer("HTTP/1.1 400 Bad Request", google_callback_state_mismatch_page()), std::nullopt};
      case GoogleCallbackError::AccessDenied: return {std::nullopt, GoogleConsentRefused{}};
      default: return {std::nullopt, result.error()};
    }
  };
  auto waiting = listener.wait(std::move(judge), deadline);
  auto settled = co_await std::move(waiting);
  // An empty result means that no request produced an outcome before the deadline.
  if (!settled) co_return GoogleCallbackError::TimedOut;
  co_return std::move(*settled);
}

std::string google_callback_success_page() {
  return page("#167a3a", "登录已完成", "你已经通过 Google 完成身份验证。现在可以回到 Orvane 桌面端继续使用。");
}

std::string google_callback_state_mismatch_page() {
  return page("#b45309", "这不是当前登录请求",
              "这次回调和 Orvane 桌面端正在等待的登录请求不一致，请回到桌面端重新发起 Google 登录。");
}

// MissingCode, StateMismatch and ProviderError keep the starting row. The tests below compare with
// different values, so at most one of them replaces it.
ClientFaultV1 google_callback_fault(GoogleCallbackError error) {
  struct Row {
    DesktopErrorCode code;
    std::string_view source_kind;
  };
  Row row{DesktopErrorCode::Auth1008, "oauthCallback"};
  if (error == GoogleCallbackError::AccessDenied) row = {DesktopErrorCode::Core9001, "cancelled"};
  if (error == GoogleCallbackError::TimedOut) row = {DesktopErrorCode::Net2002, "timeout"};
  if (error == GoogleCallbackError::LocalServer) row = {DesktopErrorCode::Core9001, "localCallback"};
  return command_fault(row.code, "auth.google.callback", row.source_kind);
}

// Each failing step returns at once with a fault whose operation names it, such as
// "auth.google.start" or "auth.google.exchange", so keep those names distinct when adding steps.
runtime::Task<std::expected<std::optional<AuthResult>, ClientFaultV1>> auth_google_login(
    platform::Shell& shell, config::ConfigService& cfg, orvane::bug_report::BugReporter& reporter) {
  // For local failures without an HTTP answer: they share Core9001 and are told apart by operation
  // and source kind.
  auto fault = [](std::string_view operation, std::string_view source_kind) {
    return std::unexpected(command_fault(DesktopErrorCode::Core9001, operation, source_kind));
  };
  auto executor = co_await asio::this_coro::executor;
  auto binding = bind_google_callback(executor);
  auto listener = co_await std::move(binding);
  if (!listener) co_return fault("auth.google.callback.bind", "localCallback");
  std::string redirect_uri = "http://127.0.0.1:" + std::to_string(listener->port()) + std::string(kCallbackPath);

  // Read once, so that the start and the exchange use the same base URL even if the configuration
  // changes while the user is in the browser.
  auto settings = cfg.get();
  // Only the challenge derived from it goes out now. The verifier itself is first sent with the
  // exchange, where it shows that both requests come from the same client.
  std::string verifier = pkce::make_verifier();
  auto challenge = pkce::code_challenge(verifier);
  if (!challenge)
    co_return std::unexpected(internal_command_fault(challenge.error(), "auth.google.pkce", DesktopErrorCode::Core9001));

  // The optional lets the construction sit inside the try block while the client outlives it.
  std::optional<http::Client> client;
  try {
    client.emplace();
  } catch (const std::exception&) {
    co_return fault("auth.google.start", "httpClient");
  }
  std::string start_url = build_google_start_url(settings.orvane_proxy_url, redirect_uri, *challenge);
  http::Request start{.url = start_url, .headers = {{"Accept", "application/json"}}, .timeout = kAuthRequestTimeout};
  auto sent_at = std::chrono::steady_clock::now();
  auto answer = co_await client->send(std::move(start));
  if (!answer) {
    record_exchange(&reporter, "GET", start_url, sent_at, std::nullopt, "network_unavailable");
    co_return std::unexpected(
        AuthHttpFailure::from_request(answer.error()).into_client_fault("auth.google.start", DesktopErrorCode::Auth1008));
  }
  auto status = static_cast<std::uint16_t>(answer->status);
  if (status < 200 || status > 299) {
    record_exchange(&reporter, "GET", start_url, sent_at, status, "http_status_failure");
    co_return std::unexpected(start_status_fault(status));
  }
  // The body is read before the exchange is recorded, so a 2xx answer with an unusable body is
  // recorded as "response_invalid" and not as a success.
  auto started = read_google_start_response(answer->body);
  record_exchange(&reporter, "GET", start_url, sent_at, status,
                  started ? std::nullopt : std::optional<std::string_view>("response_invalid"));
  if (!started)
    co_return std::unexpected(AuthHttpFailure::invalid_response(status, started.error().detail())
                                  .into_client_fault("auth.google.start", DesktopErrorCode::Auth1008));

  if (!shell.open_url(started->authorization_url)) co_return fault("auth.google.open_browser", "systemBrowser");

  // The state is passed as a copy, since the exchange body needs it again after the wait.
  auto outcome = co_await wait_for_google_callback(*listener, started->state);
  // A refusal is a normal end, not a fault. This check and the next leave only the string
  // alternative, so the std::get for the code cannot throw.
  if (std::holds_alternative<GoogleConsentRefused>(outcome)) co_return std::optional<AuthResult>{};
  if (auto* failed = std::get_if<GoogleCallbackError>(&outcome)) co_return std::unexpected(google_callback_fault(*failed));

  json body = {{"client", "desktop"},
               {"code", std::get<std::string>(outcome)},
               {"code_verifier", verifier},
               {"redirect_uri", redirect_uri},
               {"state", started->state}};
  auto exchanged =
      co_await perform_auth_request_context(cfg, reporter, settings.orvane_proxy_url + "/auth/google/exchange", body);
  if (!exchanged)
    co_return std::unexpected(std::move(exchanged.error()).into_client_fault("auth.google.exchange", DesktopErrorCode::Auth1008));
  // Success is reported only after the tokens are stored; a failed write ends in a fault even
  // though the exchange went through.
  auto stored = co_await persist_tokens(cfg, *exchanged, remembered_session_expires_at());
  if (!stored) co_return std::unexpected(login_response_fault(stored.error(), "auth.google.persist"));
  co_return std::optional<AuthResult>(signed_in_result(cfg, *exchanged));
}

}  // namespace orvane::auth

/*
 * Runs a browser sign-in from start to stored tokens. One GET yields an authorization URL, a
 * session and a poll token; the URL goes to the system browser, and the other two form the poll
 * URL that is asked until the session ends. Failures stay AuthHttpFailure values inside the
 * exchange and become client faults only in auth_wechat_login, labelled with the step that failed.
 * The tokens are persisted before the signed-in result is built, so a failed store is never
 * reported as a success.
 */
#include "auth/wechat_sign_in.hpp"

#include <nlohmann/json.hpp>

#include <optional>

#include "auth/sign_in.hpp"
#include "config/config_service.hpp"
#include "http/client.hpp"
#include "platform/shell.hpp"
#include "runtime/timer.hpp"
#include "util/json_reader.hpp"

namespace orvane::auth {

namespace {

using nlohmann::json;

struct WeChatStartResponse {
  std::string authorization_url;
  std::string session;
  std::string poll_token;
};

Result<WeChatStartResponse> read_wechat_start_response(std::string_view body) {
  auto value = util::parse_strict(body);
  if (!value) return fail(value.error());
  auto in = util::FieldReader::of(*value, "struct WeChatStartResponse");
  if (!in) return fail(in.error());
  WeChatStartResponse out;
  // Pairing each key with a member pointer lets one loop fill the struct; the first key that
  // cannot be read ends the parse with its error.
  for (auto [key, member] : {std::pair{"authorization_url", &WeChatStartResponse::authorization_url},
                             std::pair{"session", &WeChatStartResponse::session},
                             std::pair{"poll_token", &WeChatStartResponse::poll_token}}) {
    auto v = in->required<std::string>(key);
    if (!v) return fail(v.error());
    out.*member = std::move(*v);
  }
  // The system opener launches whatever handles the scheme: only web pages.
  if (!out.authorization_url.starts_with("https://") && !out.authorization_url.starts_with("http://"))
    return fail(OrvaneError::validation("authorization_url 不是 http(s) 地址"));
  return out;
}

// Shared by the start request and the polls, so both carry the same Accept header and timeout.
http::Request get_json(std::string url) {
  return {.url = std::move(url), .headers = {{"Accept", "application/json"}}, .timeout = kAuthRequestTimeout};
}

}  // namespace

std::string build_wechat_start_url(std::string_view base_url) {
  return strip_trailing_slashes(base_url) + "/auth/wechat/start?client=desktop";
}

// Session and poll token come from the server's answer; encoding keeps a character such as "&" in
// them from starting another query parameter.
std::string build_wechat_poll_url(std::string_view base_url, std::string_view session, std::string_view poll_token) {
  return strip_trailing_slashes(base_url) + "/auth/wechat/poll?session=" + encode_query_component(session) +
         "&poll_token=" + encode_query_component(poll_token);
}

// A JSON answer whose status is neither "confirmed" nor "expired", or is missing or not a string,
// counts as pending and uses up one poll. Transport errors, statuses outside 200 to 299 and
// malformed JSON end the wait at once, without a retry. With the default limits the pauses alone
// take 90 x 2 s = 180 s before the final timeout. `client` and `reporter` are used across
// suspensions and must outlive the task.
runtime::Task<std::expected<json, AuthHttpFailure>> wait_for_wechat_login(http::Client& client, std::string poll_url,
                                                                          WeChatPollLimits limits,
                                                                          orvane::bug_report::BugReporter* reporter) {
  for (int poll = 1; poll <= limits.max_polls; ++poll) {
    co_await runtime::sleep_for(limits.pause);
    auto sent_at = std::chrono::steady_clock::now();
    auto answer = co_await client.send(get_json(poll_url));
    if (!answer) {
      record_exchange(reporter, "GET", poll_url, sent_at, std::nullopt, "network_unavailable");
      co_return std::unexpected(AuthHttpFailure::from_request(answer.error()));
    }
    auto status = static_cast<std::uint16_t>(answer->status);
    if (status < 200 || status > 299) {
      record_exchange(reporter, "GET", poll_url, sent_at, status, "http_status_failure");
      // 410 is singled out so that an ended session is reported as a timeout and not as a plain
      // HTTP status failure.
      if (status == 410) co_return std::unexpected(AuthHttpFailure::timeout(status, "微信登录会话已失效"));
      co_return std::unexpected(AuthHttpFailure::status_only(status, "微信登录轮询"));
    }
    // With exceptions turned off, malformed text gives a discarded value, which is recorded as
    // response_invalid before the wait ends.
    json value = json::parse(answer->body, nullptr, false);
    record_exchange(reporter, "GET", poll_url, sent_at, status,
                    value.is_discarded() ? std::optional<std::string_view>("response_invalid") : std::nullopt);
    if (value.is_discarded()) co_return std::unexpected(AuthHttpFailure::invalid_response(status, "响应不是合法的 JSON"));
    auto it = value.is_object() ? value.find("status") : value.end();
    if (value.is_object() && it != value.end() && it->is_string()) {
      // The whole answer is returned because the caller takes the tokens from it.
      if (*it == "confirmed") co_return value;
      if (*it == "expired") co_return std::unexpected(AuthHttpFailure::timeout(std::nullopt, "微信登录轮询超时"));
    }
  }
  co_return std::unexpected(AuthHttpFailure::timeout(std::nullopt, "微信登录轮询超时"));
}

runtime::Task<std::expected<AuthResult, ClientFaultV1>> auth_wechat_login(platform::Shell& shell,
                                                                          config::ConfigService& cfg,
                                                                          orvane::bug_report::BugReporter& reporter,
                                                                          WeChatPollLimits limits) {
  // Both URLs are built from this one value, so a settings change during the sign-in cannot send
  // the poll to a different base URL than the start.
  auto settings = cfg.get();
  // The optional lets the constructor run inside the try block while the client lives on for the
  // start request and the polls.
  std::optional<http::Client> client;
  try {
    client.emplace();
  } catch (const std::exception&) {
    co_return std::unexpected(command_fault(DesktopErrorCode::Core9001, "auth.wechat.client", "httpClient"));
  }
  auto start_fault = [](AuthHttpFailure failure) {
    return std::unexpected(std::move(failure).into_client_fault("auth.wechat.start", DesktopErrorCode::Auth1008));
  };
  auto start_url = build_wechat_start_url(settings.orvane_proxy_url);
  auto sent_at = std::chrono::steady_clock::now();
  auto answer = co_await client->send(get_json(start_url));
  if (!answer) {
    record_exchange(&reporter, "GET", start_url, sent_at, std::nullopt, "network_unavailable");
    co_return start_fault(AuthHttpFailure::from_request(answer.error()));
  }
  auto status = static_cast<std::uint16_t>(answer->status);
  if (status < 200 || status > 299) {
    record_exchange(&reporter, "GET", start_url, sent_at, status, "http_status_failure");
    co_return start_fault(AuthHttpFailure::status_only(status, "微信登录入口"));
  }
  // Parsed before the exchange is recorded, so that a 2xx answer with an unusable body is logged
  // as response_invalid.
  auto started = read_wechat_start_response(answer->body);
  record_exchange(&reporter, "GET", start_url, sent_at, status,
                  started ? std::nullopt : std::optional<std::string_view>("response_invalid"));
  if (!started) co_return start_fault(AuthHttpFailure::invalid_response(status, started.error().detail()));

  // Polling starts only after the browser was opened; otherwise the user could not confirm the
  // session and the wait would just run out.
  if (!shell.open_url(started->authorization_url))
    co_return std::unexpected(command_fault(DesktopErrorCode::Core9001, "auth.wechat.open_browser", "systemBrowser"));

  auto poll_url = build_wechat_poll_url(settings.orvane_proxy_url, started->session, started->poll_token);
  auto confirmed = co_await wait_for_wechat_login(*client, std::move(poll_url), limits, &reporter);
  if (!confirmed)
    co_return std::unexpected(std::move(confirmed.error()).into_client_fault("auth.wechat.poll", DesktopErrorCode::Auth1008));
  auto stored = co_await persist_tokens(cfg, *confirmed, remembered_session_expires_at());
  if (!stored) co_return std::unexpected(login_response_fault(stored.error(), "auth.wechat.persist"));
  co_return signed_in_result(cfg, *confirmed);
}

}  // namespace orvane::auth

/*
 * Renews the access token with the stored refresh token, on demand or from a background loop. Both
 * ways go through `refresh_auth_tokens_with_min_validity`, which takes one process-wide lock,
 * looks at the stored expiry again and only then lets `exchange` call the cloud and store the
 * answer. The loop turns the result of each step into an outcome, from which `RefreshSchedule`
 * works out the next wait.
 */
#include "auth/token_refresh.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "auth/http_failure.hpp"
#include "auth/session_state.hpp"
#include "auth/unicode_text.hpp"
#include "config/config_service.hpp"
#include "http/client.hpp"
#include "logging/logger.hpp"
#include "runtime/timer.hpp"
#include "util/json_reader.hpp"

namespace orvane::auth {

namespace {

using nlohmann::json;
constexpr std::string_view kRefreshLogTarget = "orvane::commands::auth::refresh";

// The comparison is strict and an unknown expiry counts as stale. With `now` 1000, expiry 1300 and
// a required 300 seconds, 300 > 300 is false, so a refresh is due.
bool fresh_enough(const config::settings::AppSettings& s, std::int64_t now, std::int64_t min_validity) {
  return s.access_token_expires_at && *s.access_token_expires_at - now > min_validity;
}

runtime::Task<Result<void>> exchange(config::ConfigService& cfg, orvane::bug_report::BugReporter* reporter) {
  auto settings = cfg.get();
  // Kept exactly as stored, next to the trimmed view `refresh` that is sent. The store step at the
  // end compares against the saved token, so it needs the untrimmed text; the view points into
  // this string, which must not be moved earlier.
  auto stored_refresh = settings.refresh_token;
  auto refresh = stored_refresh ? orvane::auth::trim_white_space(*stored_refresh) : std::string_view{};
  // A token of nothing but white space counts as missing too, and the failure comes before any
  // network traffic.
  if (refresh.empty()) co_return fail(OrvaneError::config("缺少 refresh_token，无法刷新登录状态"));
  std::string base(orvane::auth::trim_white_space(settings.orvane_proxy_url));
  if (base.empty()) co_return fail(OrvaneError::config("缺少 Orvane 云端代理地址，无法刷新登录状态"));
  while (!base.empty() && base.back() == '/') base.pop_back();

  auto client = auth_http_client();
  if (!client) co_return fail(std::move(client.error()).into_orvane_error());

  json body = {{"refresh_token", std::string(refresh)}};
  std::string url = base + "/auth/refresh";
  // `url` is copied in, since the records below still need it after the request is moved away. The
  // `replace` handler makes `dump` substitute invalid UTF-8, where the default would throw.
  http::Request request{.method = "POST",
                        .url = url,
                        .headers = {{"Content-Type", "application/json"}},
                        .body = body.dump(-1, ' ', false, json::error_handler_t::replace),
                        .timeout = kAuthRequestTimeout};
  auto start = std::chrono::steady_clock::now();
  auto response = co_await (*client)->send(std::move(request));
  if (!response) {
    record_exchange(reporter, "POST", url, start, std::nullopt, "network_unavailable");
    auto& e = response.error();
    co_return fail(OrvaneError::cloud_api("refresh /auth/refresh 请求失败: " + (e.detail().empty() ? e.display() : e.detail())));
  }
  auto status = static_cast<std::uint16_t>(response->status);
  json answer;
  std::optional<std::string> unreadable;
  try {
    answer = json::parse(response->body);
  } catch (const json::parse_error& e) {
    unreadable = util::parse_error_text(e);
  }
  if (unreadable) {
    record_exchange(reporter, "POST", url, start, status, "response_invalid");
    co_return fail(OrvaneError::cloud_api("refresh 响应解析失败: " + *unreadable));
  }
  bool success = status >= 200 && status <= 299;
  record_exchange(reporter, "POST", url, start, status,
                  success ? std::nullopt : std::optional<std::string_view>("http_status_failure"));
  if (!success) {
    // These two statuses mean the refresh token itself was refused. They get an error kind of
    // their own, which `refresh_loop_step` tests to tell a lost session from a passing failure.
    if (status == 401 || status == 403) co_return fail(OrvaneError::auth_session_expired());
    std::string detail = "auth_refresh_failed";
    if (auto it = answer.find("detail"); answer.is_object() && it != answer.end() && it->is_string())
      detail = it->get<std::string>();
    co_return fail(OrvaneError::cloud_api("refresh /auth/refresh 失败(" + status_text(status) + "): " + detail));
  }
  co_return co_await persist_refreshed_tokens(cfg, answer, std::move(stored_refresh));
}

}  // namespace

// A function-local static gives all callers the same mutex, created on first use.
runtime::AsyncMutex& refresh_lock() {
  static runtime::AsyncMutex mutex;
  return mutex;
}

runtime::Task<Result<void>> refresh_auth_tokens_with_min_validity(config::ConfigService& cfg,
                                                                  std::int64_t min_validity_seconds,
                                                                  orvane::bug_report::BugReporter* reporter) {
  // The guard lives until this coroutine ends, so it covers the request and the store. Two callers
  // finding the same stale token thus do not both spend the refresh token: the second waits, then
  // sees the new expiry.
  auto guard = co_await refresh_lock().lock();
  // A refresh made by another caller while this one waited is seen here.
  if (fresh_enough(cfg.get(), now_unix_seconds(), min_validity_seconds)) co_return Result<void>{};
  co_return co_await exchange(cfg, reporter);
}

// The wait is `kBase` without failures and doubles with each one: 2, 4, 8, then 16 times `kBase`
// from the fourth on, capped at `kMax`. A skipped step keeps the count, so the longer wait lasts
// until a refresh succeeds.
std::chrono::seconds RefreshSchedule::next_wait(Outcome outcome) {
  switch (outcome) {
    case Outcome::Refreshed: failures_ = 0; break;
    case Outcome::SessionExpired: session_expired_ = true; break;
    case Outcome::Failed:
      // Stops at the maximum, because wrapping round to 0 would drop the wait back to `kBase`.
      if (failures_ < UINT32_MAX) ++failures_;
      break;
    case Outcome::Skipped: break;
  }
  // An expired session gets one wait of `kMax` and leaves the failure count as it was.
  if (session_expired_) {
    session_expired_ = false;
    return kMax;
  }
  if (failures_ == 0) return kBase;
  return std::min(kMax, kBase * (1 << std::min<std::uint32_t>(failures_, 4)));
}

runtime::Task<std::chrono::seconds> refresh_loop_step(config::ConfigService& cfg, RefreshSchedule& schedule,
                                                      orvane::bug_report::BugReporter* reporter) {
  using Outcome = RefreshSchedule::Outcome;
  auto settings = cfg.get();
  // A missing expiry has to be tested by itself: `fresh_enough` would call it stale and the loop
  // would send a request.
  if (!settings.refresh_token || !settings.access_token_expires_at ||
      fresh_enough(settings, now_unix_seconds(), kLoopMinValiditySeconds))
    co_return schedule.next_wait(Outcome::Skipped);

  auto result = co_await refresh_auth_tokens_with_min_validity(cfg, kLoopMinValiditySeconds, reporter);
  if (result) {
    logging::info(kRefreshLogTarget, "access_token refresh 成功");
    co_return schedule.next_wait(Outcome::Refreshed);
  }
  if (result.error().kind() == OrvaneError::Kind::AuthSessionExpired) {
    logging::warn(kRefreshLogTarget, "refresh_token 已失效，需要重新登录；停止紧凑重试", {{"error", result.error().display()}});
    co_return schedule.next_wait(Outcome::SessionExpired);
  }
  // Called before the log line so that `attempts` includes this failure; the first one is logged
  // as 1.
  auto wait = schedule.next_wait(Outcome::Failed);
  logging::warn(kRefreshLogTarget, "refresh /auth/refresh 调用失败（临时故障，将退避重试）",
                {{"error", result.error().display()}, {"attempts", schedule.failures()}});
  co_return wait;
}

void spawn_refresh_loop(runtime::Runtime& runtime, std::shared_ptr<config::ConfigService> cfg,
                        std::shared_ptr<orvane::bug_report::BugReporter> reporter) {
  // The pointers are passed as parameters, which are moved into the coroutine's frame and live as
  // long as the loop. Captures would belong to the temporary closure and be gone after this
  // statement.
  runtime.spawn([](std::shared_ptr<config::ConfigService> cfg,
                   std::shared_ptr<orvane::bug_report::BugReporter> reporter) -> runtime::Task<void> {
    // Lives outside the loop so the failure count carries over from step to step. The first step
    // runs at once, before any sleep.
    RefreshSchedule schedule;
    while (true) {
      auto wait = co_await refresh_loop_step(*cfg, schedule, reporter.get());
      co_await runtime::sleep_for(wait);
    }
  }(std::move(cfg), std::move(reporter)));
}

}  // namespace orvane::auth

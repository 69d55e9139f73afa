/*
 * Sends the account commands' requests through one coroutine, send, which the public helpers feed
 * with a method, address, headers and body. It opens the request, collects and parses the body,
 * and only then judges the status. Once the client is obtained, each way out leaves one record
 * with the bug reporter. Only the sign-in POST passes a ConfigService, which lets a 401 clear the
 * stored sign-in; the bearer-token helpers pass null and leave the settings alone.
 */
#include "auth/request.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>

#include "bug_report/reporter.hpp"
#include "auth/session_state.hpp"
#include "config/config_service.hpp"
#include "http/client.hpp"
#include "logging/logger.hpp"

namespace orvane::auth {

namespace {

using nlohmann::json;

constexpr std::string_view kLogTarget = "orvane::commands::auth";

struct Outgoing {
  std::string method;
  std::string url;
  http::Headers headers;
  std::string body;
};

// Uses the steady clock, so a change of the system time during a request cannot distort the result
// or make it negative before the unsigned cast.
std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// Sends one request; `config` set means a 401 answer clears the sign-in.
runtime::Task<AuthHttpResult<json>> send(Outgoing out, orvane::bug_report::BugReporter& reporter,
                                         config::ConfigService* clear_on_401) {
  auto client = auth_http_client();
  // Nothing has been sent at this point, so no API result is recorded.
  if (!client) co_return std::unexpected(std::move(client.error()));

  orvane::bug_report::ApiResultInput record;
  record.method = out.method;
  record.endpoint = out.url;
  // The address is copied because the status failure further down still needs it; headers and body
  // are not read again and can be moved.
  http::Request request{.method = out.method,
                        .url = out.url,
                        .headers = std::move(out.headers),
                        .body = std::move(out.body),
                        .timeout = kAuthRequestTimeout};
  auto start = std::chrono::steady_clock::now();
  auto opened = co_await (*client)->open(std::move(request));
  // Taken as soon as open returns, so the time spent reading the body is not included.
  record.latency_ms = ms_since(start);
  if (!opened) {
    record.error = "network_unavailable";
    record_api_result_and_maybe_report(reporter, std::move(record));
    co_return std::unexpected(AuthHttpFailure::from_request(opened.error()));
  }
  auto status = static_cast<std::uint16_t>(opened->status());
  record.status_code = status;

  std::string body;
  std::optional<std::string> read_error;
  // Each step gives an error, an empty value at the end of the body, or a chunk. After an error
  // the part already collected is not parsed.
  while (true) {
    auto chunk = co_await opened->next();
    if (!chunk) {
      read_error = chunk.error().detail().empty() ? chunk.error().display() : chunk.error().detail();
      break;
    }
    if (!*chunk) break;
    body += **chunk;
  }
  json value;
  if (!read_error) {
    // With exceptions turned off, malformed text gives a discarded value, which is turned into a
    // read error like a broken transfer.
    value = json::parse(body, nullptr, false);
    if (value.is_discarded()) read_error = body.empty() ? "响应体为空" : "响应不是合法的 JSON";
  }
  // Comes before the status check: a 401 or 500 whose body is not JSON is reported as an invalid
  // response and does not reach the clearing step below.
  if (read_error) {
    record.error = "response_invalid";
    record_api_result_and_maybe_report(reporter, std::move(record));
    co_return std::unexpected(AuthHttpFailure::invalid_response(status, *read_error));
  }

  if (status < 200 || status > 299) {
    auto detail = extract_error_detail(value);
    // Awaited before the failure is returned, so the caller resumes after the attempt to clear. A
    // failed attempt does not replace the 401 as the reported failure.
    if (clear_on_401 != nullptr && status == 401) co_await clear_auth_after_unauthorized(*clear_on_401);
    record.error = "http_status_failure";
    record_api_result_and_maybe_report(reporter, std::move(record));
    co_return std::unexpected(AuthHttpFailure::http_status(status, detail, out.url));
  }
  record.ok = true;
  record_api_result_and_maybe_report(reporter, std::move(record));
  co_return value;
}

http::Headers bearer(std::string_view token) { return {{"Authorization", "Bearer " + std::string(token)}}; }

}  // namespace

runtime::Task<void> clear_auth_after_unauthorized(config::ConfigService& cfg) {
  auto settings = cfg.get();
  // Resets only the sign-in fields of the copy; the other settings are written back as they were
  // read.
  clear_auth_settings(settings);
  auto saved = co_await cfg.update(std::move(settings));
  if (!saved) {
    logging::warn(kLogTarget, "云端认证失效后清理本地登录态失败",
                  {{"source_kind", saved.error().diagnostic_category()}});
  } else {
    logging::info(kLogTarget, "云端认证失效，已清理本地登录态");
  }
}

runtime::Task<AuthHttpResult<json>> perform_auth_request_context(config::ConfigService& cfg,
                                                                 orvane::bug_report::BugReporter& reporter, std::string url,
                                                                 const json& body) {
  // The replace handler turns bytes that are not valid UTF-8 into U+FFFD; with the default handler
  // dump would throw on them.
  Outgoing out{"POST", std::move(url), {{"Content-Type", "application/json"}},
               body.dump(-1, ' ', false, json::error_handler_t::replace)};
  co_return co_await send(std::move(out), reporter, &cfg);
}

runtime::Task<AuthHttpResult<json>> perform_authenticated_get_context(std::string url, std::string_view access_token,
                                                                      orvane::bug_report::BugReporter& reporter) {
  Outgoing out{"GET", std::move(url), bearer(access_token), {}};
  co_return co_await send(std::move(out), reporter, nullptr);
}

runtime::Task<Result<json>> perform_authenticated_get(std::string url, std::string_view access_token,
                                                      orvane::bug_report::BugReporter& reporter) {
  // Same request as the context variant; only the failure is converted, for callers that work with
  // Result.
  auto answer = co_await perform_authenticated_get_context(std::move(url), access_token, reporter);
  if (!answer) co_return fail(std::move(answer.error()).into_orvane_error());
  co_return std::move(*answer);
}

runtime::Task<AuthHttpResult<json>> perform_authenticated_write_context(std::string method, std::string url,
                                                                        std::string_view access_token,
                                                                        const json& body,
                                                                        orvane::bug_report::BugReporter& reporter) {
  auto headers = bearer(access_token);
  headers.push_back({"Content-Type", "application/json"});
  Outgoing out{std::move(method), std::move(url), std::move(headers),
               body.dump(-1, ' ', false, json::error_handler_t::replace)};
  co_return co_await send(std::move(out), reporter, nullptr);
}

}  // namespace orvane::auth

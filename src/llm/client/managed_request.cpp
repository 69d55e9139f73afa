/*
 * Sends completions through the configured proxy and provides helpers for request bodies, previews
 * and logging. managed_body builds the JSON, and send_request_internal posts it with retries,
 * reads the whole answer and then judges it by status and content. Its outcomes feed the breaker,
 * and a success that the breaker reports as a recovery wakes the waiter on RecoveryNotify. It does
 * not refresh tokens itself: is_llm_auth_status_error recognises a refused token from the error
 * text, and refresh_llm_auth reports whether a new attempt makes sense.
 */
#include "llm/client/managed_request.hpp"

#include <fmt/format.h>

#include "bug_report/sanitize.hpp"
#include "auth/token_refresh.hpp"
#include "config/config_service.hpp"
#include "logging/logger.hpp"
#include "runtime/timer.hpp"
#include "storage/engine.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace orvane::llm::client {

namespace {

constexpr std::string_view kTarget = "orvane::llm::client";
constexpr std::size_t kPreviewChars = 500;

}  // namespace

OrvaneError gateway_error(const std::string& text) {
  return OrvaneError::llm_gateway(bug_report::sanitize_diagnostic_text(text));
}

std::string client_error_text(const OrvaneError& e) { return e.detail().empty() ? e.display() : e.detail(); }

// Proxy URL and token are read afresh from the settings, while timeout and retry count stay those
// of `base`. The model is fixed to kManagedModel whatever `base` names. Without a config service
// `base` is returned unchanged.
LlmConfig current_config_from(const LlmConfig& base, const ConfigSlot& config) {
  auto service = config.get();
  if (!service) return base;
  auto settings = service->get();
  return LlmConfig{.proxy_url = settings.orvane_proxy_url,
                   .model = std::string(kManagedModel),
                   .device_token = settings.device_token.value_or(""),
                   .timeout_secs = base.timeout_secs,
                   .max_retries = base.max_retries};
}

std::string managed_url(const LlmConfig& config) { return config.proxy_url + "/v1/chat/completions"; }

std::string endpoint_for_log(std::string_view url) {
  auto cut = url.find_first_of("?#");
  std::string out(url.substr(0, cut));
  auto scheme = out.find("://");
  if (scheme == std::string::npos) return out;
  auto authority_start = scheme + 3;
  auto authority_end = out.find('/', authority_start);
  // The search stops at the end of the authority, so an '@' in the path is not mistaken for user
  // info. Taking the last '@' removes a user part that itself contains one.
  auto at = out.rfind('@', authority_end == std::string::npos ? std::string::npos : authority_end);
  if (at != std::string::npos && at >= authority_start) out.erase(authority_start, at + 1 - authority_start);
  return out;
}

Json managed_body(const std::vector<LlmMessage>& messages, float temperature, std::uint32_t max_tokens,
                  const std::optional<Metadata>& metadata, const std::optional<Json>& response_format,
                  const std::optional<std::vector<Json>>& tools, const std::optional<ChatModelSettings>& settings,
                  const std::optional<ReasoningEffort>& effort, const std::optional<Json>& tool_choice,
                  bool strict_tools, bool stream) {
  Json body = Json::object();
  body["model"] = kManagedModel;
  Json list = Json::array();
  for (const auto& m : messages) list.push_back(to_json(m));
  body["messages"] = std::move(list);
  body["temperature"] = temperature_json(temperature);
  body["max_tokens"] = max_tokens;
  if (stream) body["stream"] = true;
  if (metadata) {
    // Only these four metadata keys are sent. Values are trimmed, so " s1 " goes out as "s1" and a
    // blank one is left out.
    for (auto key : {"session_id", "turn_id", "request_id", "surface"}) {
      auto it = metadata->find(key);
      if (it == metadata->end()) continue;
      auto value = util::trim_ascii_space(it->second);
      if (!value.empty()) body[key] = std::string(value);
    }
  }
  if (response_format) body["response_format"] = *response_format;
  if (tools) body["tools"] = *tools;
  if (settings) body["thinking"] = Json{{"type", thinking_type_name(settings->thinking_type)}};
  // The wire knows two levels here: Max becomes "max", and any other effort is sent as "high".
  if (auto e = effective_effort(effort, settings)) body["reasoning_effort"] = *e == ReasoningEffort::Max ? "max" : "high";
  if (tool_choice) body["tool_choice"] = *tool_choice;
  if (strict_tools) body["orvane_deepseek_beta_strict_tools"] = true;
  return body;
}

std::int64_t whole_ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Counts characters, not bytes: the first 2 of "aéb" are "aé", three bytes. Invalid input is
// repaired first, because the step size relies on correct lead bytes.
std::string char_prefix(std::string_view text, std::size_t n) {
  auto valid = util::to_valid_utf8(text);
  std::size_t i = 0, chars = 0;
  while (i < valid.size() && chars < n) {
    auto c = static_cast<unsigned char>(valid[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++chars;
  }
  valid.resize(std::min(i, valid.size()));
  return valid;
}

runtime::Task<void> log_api_call(const StorageSlot& storage, std::string endpoint, int status, std::int64_t latency_ms) {
  auto engine = storage.get();
  if (!engine) co_return;
  auto reply = storage::write_actor::Reply<void>::create();
  storage::write_actor::WriteOp op = storage::write_actor::InsertApiCallLog{
      endpoint_for_log(endpoint), static_cast<std::int32_t>(status), latency_ms, std::move(reply.first)};
  auto sent = co_await engine->writer().send(std::move(op));
  if (!sent) logging::warn(kTarget, "api_call_log 投递失败", {{"error", sent.error().display()}});
}

// `config` and the members of `parts` that are references must stay alive until the task ends,
// through all the waits between attempts.
runtime::Task<Result<Json>> send_request_internal(Json body, const LlmConfig& config, ManagedParts parts) {
  const std::string url = managed_url(config);
  std::optional<OrvaneError> last_error;
  // Serialised once, so each attempt sends the same bytes.
  const std::string payload = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  // max_retries counts the repeats after the first attempt: with 2 there are up to three requests,
  // with waits of 1 and 2 seconds between them.
  for (std::uint64_t attempt = 0; attempt <= config.max_retries; ++attempt) {
    if (attempt >= 1) {
      // The wait doubles with each retry; the modulo keeps the shift below 64, beyond which it
      // would be undefined.
      std::uint64_t wait = std::uint64_t{1} << ((attempt - 1) % 64);
      logging::warn(kTarget, fmt::format("LLM 请求重试，等待 {}s", wait),
                    {{"attempt", attempt},
                     {"max_retries", config.max_retries},
                     {"last_error", last_error ? last_error->display() : std::string("未知")}});
      co_await runtime::sleep_for(std::chrono::seconds(wait));
    }
    http::Request request{.method = "POST",
                          .url = url,
                          .headers = {{"Authorization", "Bearer " + config.device_token},
                                      {"Content-Type", "application/json"}},
                          .body = payload,
                          .timeout = std::chrono::seconds(config.timeout_secs)};
    auto start = std::chrono::steady_clock::now();
    auto opened = co_await parts.http.open(std::move(request));
    if (!opened) {
      // A request that could not be opened is retried and leaves no row in the API call log, since
      // there is no status to record.
      last_error = gateway_error(fmt::format("请求发送失败: {}", client_error_text(opened.error())));
      continue;
    }
    // Taken before the body is read, so it measures the time until the response opened, not the
    // full transfer.
    auto latency = whole_ms(std::chrono::steady_clock::now() - start);
    int status = opened->status();
    std::string text;
    std::optional<OrvaneError> read_error;
    while (true) {
      // next has three outcomes: an error, an empty optional at the end of the body, or another
      // piece.
      auto piece = co_await opened->next();
      if (!piece) {
        read_error = piece.error();
        break;
      }
      if (!*piece) break;
      text += **piece;
    }
    // Unlike a failed open or a 5xx, a body that breaks off is not retried; it counts as a failure
    // and ends the call.
    if (read_error) {
      parts.breaker.record_failure();
      co_return fail(gateway_error(fmt::format("HTTP {} 响应读取失败: {}", status, client_error_text(*read_error))));
    }
    auto preview = char_prefix(text, kPreviewChars);
    co_await log_api_call(parts.storage, url, status, latency);

    if (status >= 500) {
      // The breaker is not charged here but once after the loop, so a call that uses up its
      // retries counts as a single failure.
      last_error = gateway_error(fmt::format("HTTP {} 服务端错误: {}", status, preview));
      continue;
    }
    if (status < 200 || status > 299) {
      // A refused token says nothing about the proxy's health: 401 and 403 do
      // not count, or one expired sign-in would trip the breaker for everyone.
      if (status == 408 || status == 429) parts.breaker.record_failure();
      Json parsed = Json::parse(text, nullptr, false);
      // A JSON body is quoted in full; anything else is limited to the preview.
      auto detail = parsed.is_discarded() ? preview : parsed.dump(-1, ' ', false, Json::error_handler_t::replace);
      co_return fail(gateway_error(fmt::format("HTTP {} 客户端错误: {}", status, detail)));
    }
    Json parsed;
    std::string parse_error;
    try {
      // The throwing parse is used here because the exception's text goes into the error message.
      parsed = Json::parse(text);
    } catch (const Json::exception& e) {
      parse_error = e.what();
    }
    if (!parse_error.empty()) {
      parts.breaker.record_failure();
      co_return fail(gateway_error(fmt::format("HTTP {} 响应解析失败: {}; 原始响应: {}", status, parse_error, preview)));
    }
    // A 2xx answer can still carry an error. The key's presence alone decides, even if its value
    // is null.
    if (parsed.is_object() && parsed.contains("error")) {
      parts.breaker.record_failure();
      co_return fail(gateway_error(fmt::format("DeepSeek API 错误: {}", parsed["error"].dump(-1, ' ', false, Json::error_handler_t::replace))));
    }
    if (parts.breaker.record_success(static_cast<std::uint64_t>(latency))) {
      logging::info(kTarget, "LLM 网关已恢复 Ok，触发降级队列重放");
      parts.recovery.notify();
    }
    co_return parsed;
  }
  // Reached only when each attempt failed to open or ended in a 5xx.
  parts.breaker.record_failure();
  if (last_error) co_return fail(std::move(*last_error));
  co_return fail(OrvaneError::llm_gateway("LLM 请求重试均失败"));
}

// Matches the "HTTP <status>" wording that send_request_internal puts in its errors, so changing
// that wording would stop refused tokens from being recognised.
bool is_llm_auth_status_error(const OrvaneError& error) {
  auto text = error.display();
  return text.find("HTTP 401") != std::string::npos || text.find("HTTP 403") != std::string::npos;
}

// True means the tokens were refreshed and a retry is worthwhile. A missing config service or a
// failed refresh gives false, and the latter is only logged, so the caller still has its original
// error to report.
runtime::Task<bool> refresh_llm_auth(const ConfigSlot& config) {
  auto service = config.get();
  if (!service) co_return false;
  auto refreshed = co_await orvane::auth::refresh_auth_tokens_with_min_validity(*service, 120);
  if (!refreshed) {
    logging::warn(kTarget, "LLM token 刷新失败，跳过认证重试", {{"error", refreshed.error().display()}});
    co_return false;
  }
  co_return true;
}

}  // namespace orvane::llm::client

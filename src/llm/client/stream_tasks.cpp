/*
 * Runs the background half of a stream: each task reads from its source, turns what arrives into
 * StreamChunk items and sends them into the channel whose receiver the caller holds.
 * managed_stream_task opens the HTTP response itself and parses its SSE lines, while
 * provider_client_stream gets events from a client stream that is already open. Failures while
 * opening or reading are sent as a last error item before the channel closes. The outcome also
 * feeds the breaker, and on the managed path a recovery wakes the replay loop.
 */
#include "llm/client/stream_tasks.hpp"

#include <fmt/format.h>

#include "bug_report/sanitize.hpp"
#include "auth/http_failure.hpp"
#include "llm/client/byok_audit.hpp"
#include "llm/client/byok_request.hpp"
#include "llm/client/managed_request.hpp"
#include "llm/provider/provider_error.hpp"
#include "llm/sse_line_buffer.hpp"
#include "logging/logger.hpp"
#include "runtime/timer.hpp"

namespace orvane::llm::client {

namespace {

constexpr std::string_view kStreamTarget = "orvane::llm::client::stream";
using Clock = std::chrono::steady_clock;

runtime::Task<Result<http::ResponseStream>> open_managed(GatewayShared& shared, const LlmConfig& config,
                                                         const std::string& payload) {
  http::Request request{.method = "POST",
                        .url = managed_url(config),
                        .headers = {{"Authorization", "Bearer " + config.device_token},
                                    {"Content-Type", "application/json"}},
                        .body = payload,
                        .timeout = std::chrono::milliseconds(0)};
  co_return co_await shared.http->open(std::move(request));
}

// What one SSE line yields: nothing, a chunk, or the end marker.
struct LineResult {
  std::optional<StreamChunk> chunk;
  bool done = false;
  bool activity = false;
};

// Blank lines and lines starting with ':' yield nothing. The line data:
// {"choices":[{"delta":{"content":"Hi"}}]} yields a chunk with content "Hi"; only the first choice
// is read.
LineResult handle_line(const std::string& line) {
  LineResult out;
  if (line.empty() || line.front() == ':') return out;
  if (line == "data: [DONE]") {
    out.done = true;
    return out;
  }
  if (line.size() < 6 || !line.starts_with("data: ")) return out;
  // Parsing with exceptions off gives a discarded value for malformed JSON, so a bad line is
  // skipped and does not end the stream.
  Json data = Json::parse(std::string_view(line).substr(6), nullptr, false);
  if (data.is_discarded()) return out;
  StreamChunk chunk;
  if (auto choices = data.find("choices"); data.is_object() && choices != data.end() && choices->is_array() && !choices->empty()) {
    const Json& first = (*choices)[0];
    if (auto delta = first.find("delta"); first.is_object() && delta != first.end() && delta->is_object()) {
      if (auto r = delta->find("reasoning_content"); r != delta->end() && r->is_string()) chunk.reasoning_content = r->get<std::string>();
      if (auto c = delta->find("content"); c != delta->end() && c->is_string()) chunk.content = c->get<std::string>();
      if (auto t = delta->find("tool_calls"); t != delta->end() && t->is_array()) chunk.tool_calls = t->get<std::vector<Json>>();
    }
  }
  out.activity = chunk.content || chunk.reasoning_content || chunk.tool_calls;
  if (data.is_object()) {
    if (auto u = data.find("usage"); u != data.end()) {
      if (auto usage = read_usage(*u)) chunk.usage = *usage;
    }
  }
  // Any line that parses gives a chunk, even if no field was filled. This lets a line with empty
  // choices still deliver its usage.
  out.chunk = std::move(chunk);
  return out;
}

// Ends the channel when the task ends, however it ends; the reader still
// gets what is buffered.
struct CloseOnExit {
  std::shared_ptr<StreamChannel> channel;
  ~CloseOnExit() { channel->close(); }
};

}  // namespace

runtime::Task<void> managed_stream_task(std::shared_ptr<GatewayShared> shared, LlmConfig config, Json body,
                                        std::shared_ptr<StreamChannel> tx) {
  CloseOnExit closer{tx};
  auto& breaker = shared->managed_breaker;
  // Invalid UTF-8 in a message is replaced, where the default dump would throw. The text is made
  // once, so a retry after a token refresh sends the same bytes.
  const std::string payload = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  auto start = Clock::now();
  auto opened = co_await open_managed(*shared, config, payload);
  if (opened && (opened->status() == 401 || opened->status() == 403)) {
    if (co_await refresh_llm_auth(shared->settings)) {
      auto fresh = current_config_from(shared->config, shared->settings);
      opened = co_await open_managed(*shared, fresh, payload);
      // Keeps the configuration that was really used, so the call log below names the right URL. A
      // second 401 or 403 is not retried and ends in the status check.
      config = std::move(fresh);
    }
  }
  if (!opened) {
    breaker.record_failure();
    StreamItem item = gateway_error(fmt::format("流式请求失败: {}", client_error_text(opened.error())));
    co_await tx->send(std::move(item));
    co_return;
  }
  auto latency = whole_ms(Clock::now() - start);
  int status = opened->status();
  co_await log_api_call(shared->storage, managed_url(config), status, latency);
  if (status < 200 || status > 299) {
    // A 4xx shows that the proxy is answering, so only 5xx counts against the breaker here.
    if (status >= 500) breaker.record_failure();
    std::string text;
    // Bounds the memory spent on an error body: reading stops once 64 KiB is reached, though the
    // last piece may overshoot. A read error just ends the text early.
    while (text.size() < 64 * 1024) {
      auto piece = co_await opened->next();
      if (!piece || !*piece) break;
      text += **piece;
    }
    StreamItem item = gateway_error(fmt::format("流式请求返回 HTTP {}: {}",
                                                orvane::auth::status_text(static_cast<std::uint16_t>(status)),
                                                char_prefix(text, 200)));
    co_await tx->send(std::move(item));
    co_return;
  }
  // Success is recorded as soon as a 2xx status arrives, before any content, so queued requests
  // need not wait for the stream to end.
  if (breaker.record_success(0)) {
    logging::info(kStreamTarget, "LLM 流式网关初始响应已恢复 Ok，触发降级队列重放");
    shared->recovery.notify();
  }

  // The lambda captures locals by reference, so its task must be awaited on the spot, as the calls
  // below do.
  auto fail_with = [&](std::string text) -> runtime::Task<void> {
    breaker.record_failure();
    StreamItem item = gateway_error(text);
    co_await tx->send(std::move(item));
  };
  SseLineBuffer lines;
  auto idle_since = Clock::now();
  while (true) {
    auto elapsed = Clock::now() - idle_since;
    if (elapsed >= shared->stream_idle_limit) {
      co_await fail_with("流式响应卡死超过 60 秒");
      co_return;
    }
    // The result has three layers, tested in turn: no value means the wait timed out, an error
    // means the read failed, and an empty optional means the body ended. Ending without [DONE] is
    // a failure, since a cut-off answer would otherwise look complete.
    auto piece = co_await runtime::with_timeout(opened->next(), shared->stream_idle_limit - elapsed);
    if (!piece) {
      co_await fail_with("流式响应卡死超过 60 秒");
      co_return;
    }
    if (!*piece) {
      co_await fail_with(fmt::format("流式读取错误: {}", client_error_text(piece->error())));
      co_return;
    }
    if (!**piece) {
      co_await fail_with("流式响应提前结束，未收到完成标记");
      co_return;
    }
    lines.push(***piece);
    idle_since = Clock::now();
    while (auto line = lines.next_line()) {
      auto result = handle_line(*line);
      if (result.done) {
        StreamItem item = StreamChunk{.done = true};
        if (!co_await tx->send(std::move(item))) co_return;
        // Other requests may have changed the breaker's state during the stream, so its end can
        // signal a recovery too. If the reader has already gone, the task returns above without
        // recording this.
        if (breaker.record_success(0)) {
          logging::info(kStreamTarget, "LLM 流式网关已恢复 Ok，触发降级队列重放");
          shared->recovery.notify();
        }
        co_return;
      }
      if (!result.chunk) continue;
      StreamItem item = std::move(*result.chunk);
      if (!co_await tx->send(std::move(item))) co_return;  // the caller went away
      // A slow reader is not a stuck provider.
      idle_since = Clock::now();
    }
  }
}

runtime::Task<void> provider_client_stream(std::shared_ptr<GatewayShared> shared, chat_client::ChatStream events,
                                           provider::ModelRoute route, std::chrono::steady_clock::time_point start,
                                           std::shared_ptr<StreamChannel> tx, health::CircuitBreaker breaker) {
  CloseOnExit closer{tx};
  auto latency = [&] { return static_cast<std::uint64_t>(whole_ms(Clock::now() - start)); };
  while (true) {
    // The limit covers only the wait for the next event, so time spent in send on a slow reader
    // does not count.
    auto next = co_await runtime::with_timeout(events.next(), shared->stream_idle_limit);
    if (!next) {
      breaker.record_failure();
      co_await log_byok_audit(shared->storage, route, latency(), "failed", std::string("stream_timeout"), std::nullopt);
      StreamItem item = OrvaneError::timeout("BYOK 流式响应卡死超过 60 秒");
      co_await tx->send(std::move(item));
      co_return;
    }
    if (!*next) {
      std::string code(provider::classify_provider_client_error((*next).error().display()));
      // A rejected credential is audited but does not count against the breaker.
      if (code != "authentication") breaker.record_failure();
      co_await log_byok_audit(shared->storage, route, latency(), "failed", code, std::nullopt);
      StreamItem item = OrvaneError::llm_gateway(
          fmt::format("BYOK {} 流式读取失败 [{}]: {}", route.provider_id, code, (*next).error().display()));
      co_await tx->send(std::move(item));
      co_return;
    }
    auto& event = **next;
    if (!event) {
      StreamItem item = OrvaneError::llm_gateway("BYOK 流式响应提前结束，未收到完成事件");
      bool delivered = co_await tx->send(std::move(item));
      // Here the item is sent first: if the reader has gone, the early end is neither recorded as
      // a failure nor audited.
      if (!delivered) co_return;
      breaker.record_failure();
      co_await log_byok_audit(shared->storage, route, latency(), "failed", std::string("stream_interrupted"), std::nullopt);
      co_return;
    }
    std::optional<StreamChunk> chunk;
    if (const auto* text = std::get_if<chat_client::TextDelta>(&*event)) {
      chunk = StreamChunk{.content = text->text};
    } else if (const auto* reasoning = std::get_if<chat_client::ReasoningDelta>(&*event)) {
      chunk = StreamChunk{.reasoning_content = reasoning->text};
    } else if (const auto* call = std::get_if<chat_client::ToolCallDelta>(&*event)) {
      chunk = StreamChunk{.tool_calls = std::vector<Json>{provider_client_tool_call_json(call->call, 0)}};
    } else if (const auto* end = std::get_if<chat_client::StreamEnd>(&*event)) {
      // Measured once so that breaker and audit row get the same latency. Both are written before
      // the last chunk is sent, so a reader that has left does not lose the success.
      auto ms = latency();
      breaker.record_success(ms);
      // Missing usage is passed on as JSON null, which keeps a success without figures distinct
      // from the failure rows, where no value is passed.
      std::optional<Json> usage_json = end->usage ? std::optional<Json>(chat_client::to_json(*end->usage)) : std::optional<Json>(Json(nullptr));
      co_await log_byok_audit(shared->storage, route, ms, "succeeded", std::nullopt, std::move(usage_json));
      StreamChunk last{.done = true};
      if (end->usage) last.usage = usage_from_client(*end->usage);
      StreamItem item = std::move(last);
      co_await tx->send(std::move(item));
      co_return;
    }
    if (!chunk) continue;  // start of the stream, thought signatures
    StreamItem item = std::move(*chunk);
    // A reader that leaves midway ends the task with no audit row and no change to the breaker.
    if (!co_await tx->send(std::move(item))) co_return;
  }
}

}  // namespace orvane::llm::client

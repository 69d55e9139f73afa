// The managed route: requests to the vendor cloud's LLM proxy
// ("<proxy_url>/v1/chat/completions", the account token as bearer). One
// request procedure with retries of transport failures and 5xx answers and
// exponential waits, a call-log row per answer received, the managed
// breaker's bookkeeping, and the one token refresh after a 401/403.
// Response bodies and client error texts pass the diagnostic sanitiser
// before they become part of an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "contracts/error.hpp"
#include "http/client.hpp"
#include "llm/client/gateway_parts.hpp"
#include "llm/health/circuit_breaker.hpp"
#include "llm/llm_config.hpp"
#include "llm/records.hpp"

namespace orvane::llm::client {

LlmConfig current_config_from(const LlmConfig& base, const ConfigSlot& config);

std::string managed_url(const LlmConfig& config);
// The call-log form of a URL: without user info, query or fragment.
std::string endpoint_for_log(std::string_view url);
// A gateway failure whose text is sanitised before it can reach a log or the page.
OrvaneError gateway_error(const std::string& text);
// The error's detail, or its display text when it has none.
std::string client_error_text(const OrvaneError& e);

// The managed body of a completion or a stream (with "stream": true).
Json managed_body(const std::vector<LlmMessage>& messages, float temperature, std::uint32_t max_tokens,
                  const std::optional<Metadata>& metadata, const std::optional<Json>& response_format,
                  const std::optional<std::vector<Json>>& tools, const std::optional<ChatModelSettings>& settings,
                  const std::optional<ReasoningEffort>& effort, const std::optional<Json>& tool_choice,
                  bool strict_tools, bool stream);

struct ManagedParts {
  http::Client& http;
  health::CircuitBreaker& breaker;
  const StorageSlot& storage;
  RecoveryNotify& recovery;
};

runtime::Task<Result<Json>> send_request_internal(Json body, const LlmConfig& config, ManagedParts parts);

// Hands the row to the write actor without waiting for the database.
runtime::Task<void> log_api_call(const StorageSlot& storage, std::string endpoint, int status, std::int64_t latency_ms);

bool is_llm_auth_status_error(const OrvaneError& error);

// The account token refresh with 120 s minimum validity; false (logged) when
// there is no settings service or the refresh failed.
runtime::Task<bool> refresh_llm_auth(const ConfigSlot& config);

// Whole milliseconds of a duration, truncated.
std::int64_t whole_ms(std::chrono::steady_clock::duration d);

// The first `n` characters (not bytes) of a text, invalid bytes replaced.
std::string char_prefix(std::string_view text, std::size_t n);

}  // namespace orvane::llm::client

// Own-key completions: the gateway's records converted into the chat
// client's request and options, tool calls in both directions, the target's
// breaker consulted before and fed after the one call, the answer rebuilt as
// a chat-completions object like the managed route's, and the audit row.
#pragma once

#include <optional>
#include <vector>

#include "contracts/error.hpp"
#include "http/fwd.hpp"
#include "llm/chat_client/chat_types.hpp"
#include "llm/client/gateway_parts.hpp"
#include "llm/fwd.hpp"
#include "llm/health/circuit_breaker.hpp"
#include "llm/records.hpp"

namespace orvane::llm::client {

Result<std::vector<chat_client::ChatMessage>> to_provider_client_messages(const std::vector<LlmMessage>& messages);
Result<std::vector<chat_client::ToolDefinition>> to_provider_client_tools(const std::optional<std::vector<Json>>& tools,
                                                                         bool default_strict);
chat_client::ChatOptions to_provider_client_options(std::uint32_t max_tokens, const std::optional<Json>& response_format,
                                                    const std::optional<Json>& tool_choice,
                                                    const std::optional<ReasoningEffort>& effort, float temperature);
Result<chat_client::ToolCall> parse_provider_client_tool_call(const Json& call);
Json provider_client_tool_call_json(const chat_client::ToolCall& call, std::uint64_t index);

// The gateway's Usage from the client's record; nullopt without both counts.
std::optional<Usage> usage_from_client(const chat_client::ClientUsage& usage);
Json completion_json(const chat_client::ChatResponse& answer, const std::string& model_id);

inline constexpr std::string_view kByokFusedText = "当前 BYOK Provider 账号已熔断，请测试连接后重试";

// Whether a target's breaker lets this call through (Down refuses, except for
// the one probe after a cool-down).
bool byok_breaker_admits(health::CircuitBreaker& breaker, std::chrono::steady_clock::duration cooldown);

struct ByokParts {
  provider::LlmProviderService& service;
  std::shared_ptr<http::Client> http;
  health::CircuitBreaker breaker;
  const StorageSlot& storage;
  std::chrono::steady_clock::duration probe_cooldown;
};

runtime::Task<Result<Json>> provider_client_complete(const provider::ModelRoute& route, const CompletionParams& params,
                                                     ByokParts parts);

}  // namespace orvane::llm::client

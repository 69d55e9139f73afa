// The background tasks of streamed completions. The managed task posts a
// streaming request to the proxy and reads its SSE lines itself (split on
// bytes, so a character torn across reads arrives whole); the own-key task
// drives the chat client's event stream. Each feeds one bounded channel and
// ends with a done chunk or one error. The idle limit counts only time spent
// waiting for the provider: time spent waiting for a slow reader to make room
// restarts it.
#pragma once

#include <chrono>
#include <memory>

#include "llm/chat_client/chat_client.hpp"
#include "llm/client/provider_gateway.hpp"
#include "llm/provider/model_routes.hpp"

namespace orvane::llm::client {

runtime::Task<void> managed_stream_task(std::shared_ptr<GatewayShared> shared, LlmConfig config, Json body,
                                        std::shared_ptr<StreamChannel> tx);

runtime::Task<void> provider_client_stream(std::shared_ptr<GatewayShared> shared, chat_client::ChatStream events,
                                           provider::ModelRoute route, std::chrono::steady_clock::time_point start,
                                           std::shared_ptr<StreamChannel> tx, health::CircuitBreaker breaker);

}  // namespace orvane::llm::client

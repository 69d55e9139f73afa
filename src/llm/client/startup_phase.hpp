// The start-up phase "desktop.startup.llm_gateway" (fatal): builds the
// gateway from the configuration resolved at config_load, attaches storage,
// settings and provider accounts in that order and places it in the shared
// state (as LlmGateway, and as ProviderGateway for the account test). And the
// hand-over's AI node assistant on that gateway.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "app/fwd.hpp"
#include "llm/client/provider_gateway.hpp"

namespace orvane::llm::client {

inline constexpr std::string_view kLlmGatewayOperation = "desktop.startup.llm_gateway";

// On failure logs "ProviderGateway 构造失败，停止启动以避免未注入状态"; the caller then
// raises the LLM fatal start-up fault with the error's category.
Result<std::shared_ptr<ProviderGateway>> build_llm_gateway(LlmConfig config, boost::asio::any_io_executor executor,
                                                           std::shared_ptr<storage::StorageEngine> storage,
                                                           std::shared_ptr<config::ConfigService> settings,
                                                           std::shared_ptr<provider::LlmProviderService> providers);

void place_llm_gateway(app::AppState& state, std::shared_ptr<ProviderGateway> gateway);

// Builds the DefaultAiAssistant with a DefaultRedactor, places it as the
// AiNodeAssistant and logs the hand-over line.
void place_ai_node_assistant(app::AppState& state, std::shared_ptr<LlmGateway> gateway);

}  // namespace orvane::llm::client

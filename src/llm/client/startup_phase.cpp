/*
 * Builds the gateway, connects it to its services and registers it in the application state.
 * build_llm_gateway must succeed before place_llm_gateway can run, and the assistant is then given
 * a gateway through the LlmGateway interface. A failed build is logged and returned, leaving the
 * decision to stop to the caller.
 */
#include "llm/client/startup_phase.hpp"

#include "ai_assistant/fallback.hpp"
#include "app/app_state.hpp"
#include "io/redaction.hpp"
#include "logging/logger.hpp"

namespace orvane::llm::client {

Result<std::shared_ptr<ProviderGateway>> build_llm_gateway(LlmConfig config, boost::asio::any_io_executor executor,
                                                           std::shared_ptr<storage::StorageEngine> storage,
                                                           std::shared_ptr<config::ConfigService> settings,
                                                           std::shared_ptr<provider::LlmProviderService> providers) {
  auto gateway = ProviderGateway::create(std::move(config), std::move(executor));
  if (!gateway) {
    logging::error("orvane::startup", "ProviderGateway 构造失败，停止启动以避免未注入状态",
                   {{"operation", kLlmGatewayOperation}, {"source_kind", gateway.error().diagnostic_category()}});
    return gateway;
  }
  return (*gateway)->with_storage(std::move(storage))->with_config_service(std::move(settings))->with_provider_service(std::move(providers));
}

void place_llm_gateway(app::AppState& state, std::shared_ptr<ProviderGateway> gateway) {
  // Both entries refer to the same gateway. The pointer is copied here and moved on the next line;
  // in the reverse order the second registration would receive an empty pointer.
  state.manage<ProviderGateway>(gateway);
  state.manage<LlmGateway>(std::move(gateway));
}

void place_ai_node_assistant(app::AppState& state, std::shared_ptr<LlmGateway> gateway) {
  auto assistant = std::make_shared<ai_assistant::DefaultAiAssistant>(std::move(gateway),
                                                                      std::make_shared<io::redaction::DefaultRedactor>());
  state.manage<ai_assistant::AiNodeAssistant>(std::move(assistant));
  logging::info("orvane::startup", "AI 节点助手 (ProviderGateway + DefaultRedactor) 已注入 AppState");
}

}  // namespace orvane::llm::client

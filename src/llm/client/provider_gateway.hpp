// ProviderGateway: the one LlmGateway of the process. It routes each call to
// the managed proxy or to the user's own provider account (as the provider
// service resolves the request's route), keeps the managed breaker and one
// breaker per own-key target, queues managed requests refused while the
// proxy is Down, and runs the replay task that re-sends them after recovery.
// Everything the request paths and the replay task share lives in one
// reference-counted block, so the task outlives any caller safely.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "http/client.hpp"
#include "llm/client/gateway_parts.hpp"
#include "llm/fwd.hpp"
#include "llm/health/circuit_breaker.hpp"
#include "llm/llm_config.hpp"
#include "llm/llm_gateway.hpp"
#include "llm/queue/degraded_queue.hpp"

namespace orvane::llm::client {

// How long a Down breaker refuses before it lets one probe through.
inline constexpr std::chrono::seconds kProbeCooldown{30};

struct GatewayShared {
  LlmConfig config;
  std::shared_ptr<http::Client> http;
  health::CircuitBreaker managed_breaker;
  queue::DegradedQueue queue;
  StorageSlot storage;
  ConfigSlot settings;
  ProviderSlot providers;
  std::mutex byok_mutex;
  std::map<std::string, health::CircuitBreaker> byok_breakers;
  RecoveryNotify recovery;
  std::chrono::steady_clock::duration probe_cooldown = kProbeCooldown;
  std::chrono::steady_clock::duration stream_idle_limit = std::chrono::seconds(60);
  std::chrono::milliseconds replay_pause{500};
};

// "{provider}|{account}|{base}", the base being the account's "baseUrl", else
// its "region", else "official".
std::string byok_breaker_key(std::string_view provider_id, std::string_view account_id,
                             const provider::ProviderAccountSummary& account);

class ProviderGateway final : public LlmGateway, public std::enable_shared_from_this<ProviderGateway> {
 public:
  // Starts the replay task on `executor`; fails only when the HTTP client
  // cannot be built.
  static Result<std::shared_ptr<ProviderGateway>> create(LlmConfig config, boost::asio::any_io_executor executor);

  std::shared_ptr<ProviderGateway> with_storage(std::shared_ptr<storage::StorageEngine> storage);
  std::shared_ptr<ProviderGateway> with_config_service(std::shared_ptr<config::ConfigService> service);
  std::shared_ptr<ProviderGateway> with_provider_service(std::shared_ptr<provider::LlmProviderService> service);

  runtime::Task<Result<Json>> complete_raw(CompletionParams params) override;
  runtime::Task<Result<StreamReceiver>> stream(StreamParams params) override;
  runtime::Task<HealthReport> health() override;

  Result<std::shared_ptr<provider::LlmProviderService>> provider_service() const;
  runtime::Task<Result<health::CircuitBreaker>> byok_circuit_breaker(provider::LlmProviderService& service,
                                                                    const provider::ModelRoute& route);
  // A passed account test clears its target's breaker.
  void reset_byok_breaker(const provider::ProviderAccountSummary& account);

  GatewayShared& shared() { return *shared_; }

  explicit ProviderGateway(std::shared_ptr<GatewayShared> shared) : shared_(std::move(shared)) {}

 private:
  runtime::Task<Result<Json>> complete_managed(CompletionParams params);
  runtime::Task<Result<StreamReceiver>> stream_managed(StreamParams params);

  std::shared_ptr<GatewayShared> shared_;
};

// The replay task: waits for a recovery, then re-sends queued requests one
// by one. Runs until the process ends.
runtime::Task<void> replay_loop(std::shared_ptr<GatewayShared> shared);

}  // namespace orvane::llm::client

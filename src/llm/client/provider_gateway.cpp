/*
 * Sends each completion or stream down one of two paths and reports the health of the default one.
 * complete_raw and stream first ask the provider service for a route: a Byok route goes through a
 * breaker looked up per target, anything else to the managed proxy, as does a request made while
 * no provider service is attached. A managed completion refused by the breaker goes into the
 * queue, and replay_loop sends it again once a recovery is signalled. Request paths and replay
 * loop meet in GatewayShared, whose slots may be filled after the loop has started.
 */
#include "llm/client/provider_gateway.hpp"

#include <fmt/format.h>

#include "llm/client/byok_request.hpp"
#include "llm/client/managed_request.hpp"
#include "llm/client/stream_tasks.hpp"
#include "llm/provider/byok_target.hpp"
#include "llm/provider/provider_error.hpp"
#include "llm/provider/service.hpp"
#include "logging/logger.hpp"
#include "runtime/timer.hpp"
#include "util/uuid.hpp"

namespace orvane::llm::client {

namespace {

constexpr std::string_view kGatewayTarget = "orvane::llm::client";

bool blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

// The result holds references into the block, which must therefore outlive the request.
// replay_loop ensures this with its own shared pointer; complete_managed relies on its caller to
// keep the gateway alive while awaiting.
ManagedParts managed_parts(GatewayShared& s) { return ManagedParts{*s.http, s.managed_breaker, s.storage, s.recovery}; }

}  // namespace

std::string byok_breaker_key(std::string_view provider_id, std::string_view account_id,
                             const provider::ProviderAccountSummary& account) {
  std::string base = "official";
  // A baseUrl entry wins over region whenever it is present, even if its value is empty. Provider
  // "p", account "a1" and region "eu" give "p|a1|eu"; adding a baseUrl replaces the last part, so
  // the account then gets a different breaker.
  if (auto it = account.non_secret_config.find("baseUrl"); it != account.non_secret_config.end()) base = it->second;
  else if (auto region = account.non_secret_config.find("region"); region != account.non_secret_config.end()) base = region->second;
  return fmt::format("{}|{}|{}", provider_id, account_id, base);
}

Result<std::shared_ptr<ProviderGateway>> ProviderGateway::create(LlmConfig config, boost::asio::any_io_executor executor) {
  auto shared = std::make_shared<GatewayShared>();
  shared->config = std::move(config);
  try {
    shared->http = std::make_shared<http::Client>();
  } catch (const std::exception& e) {
    return fail(OrvaneError::llm_gateway(fmt::format("HTTP 客户端创建失败: {}", e.what())));
  }
  // The client is built first, so a failure above leaves no task behind. The task takes its own
  // copy of the pointer before the next line moves it away.
  boost::asio::co_spawn(executor, replay_loop(shared), boost::asio::detached);
  return std::make_shared<ProviderGateway>(std::move(shared));
}

// shared_from_this needs a gateway already owned by a shared pointer, as create returns it.
// Returning the same gateway lets the with_ calls be chained.
std::shared_ptr<ProviderGateway> ProviderGateway::with_storage(std::shared_ptr<storage::StorageEngine> storage) {
  shared_->storage.set(std::move(storage));
  return shared_from_this();
}

std::shared_ptr<ProviderGateway> ProviderGateway::with_config_service(std::shared_ptr<config::ConfigService> service) {
  shared_->settings.set(std::move(service));
  return shared_from_this();
}

std::shared_ptr<ProviderGateway> ProviderGateway::with_provider_service(std::shared_ptr<provider::LlmProviderService> service) {
  shared_->providers.set(std::move(service));
  return shared_from_this();
}

// Turns an empty slot into an error, which complete_raw and stream read as a reason to use the
// managed path, not as a failed request.
Result<std::shared_ptr<provider::LlmProviderService>> ProviderGateway::provider_service() const {
  auto service = shared_->providers.get();
  if (!service) return fail(OrvaneError::llm_gateway("LLM Provider 模块未初始化"));
  return service;
}

runtime::Task<Result<health::CircuitBreaker>> ProviderGateway::byok_circuit_breaker(provider::LlmProviderService& service,
                                                                                   const provider::ModelRoute& route) {
  if (!route.account_id) co_return fail(OrvaneError::invalid_input("BYOK 路由缺少账号"));
  auto account = co_await service.get_account(*route.account_id);
  if (!account) co_return fail(account.error());
  auto key = byok_breaker_key(route.provider_id, *route.account_id, *account);
  // Locked only after the account is loaded: a std::mutex must be released by the thread that
  // locked it, and a coroutine may resume on another thread after co_await.
  std::lock_guard lock(shared_->byok_mutex);
  auto [it, fresh] = shared_->byok_breakers.try_emplace(key, health::kDefaultThreshold);
  co_return it->second;
}

void ProviderGateway::reset_byok_breaker(const provider::ProviderAccountSummary& account) {
  auto key = byok_breaker_key(account.provider_id, account.id, account);
  std::lock_guard lock(shared_->byok_mutex);
  // Looks up without inserting, so a target without a breaker is left alone. A breaker kept under
  // the account's former base URL has another key and is not reset.
  if (auto it = shared_->byok_breakers.find(key); it != shared_->byok_breakers.end()) it->second.reset();
}

runtime::Task<Result<Json>> ProviderGateway::complete_raw(CompletionParams params) {
  auto service = provider_service();
  if (!service) {
    logging::warn(kGatewayTarget, "Provider 路由服务不可用，当前请求只能使用 managed 兼容路径", {{"error", service.error().display()}});
    co_return co_await complete_managed(std::move(params));
  }
  auto route = co_await (*service)->resolve_route_for_metadata(params.metadata);
  if (!route) co_return fail(route.error());
  if (route->access_mode != provider::LlmAccessMode::Byok) co_return co_await complete_managed(std::move(params));
  auto breaker = co_await byok_circuit_breaker(**service, *route);
  if (!breaker) co_return fail(breaker.error());
  ByokParts parts{**service, shared_->http, *breaker, shared_->storage, shared_->probe_cooldown};
  co_return co_await provider_client_complete(*route, params, parts);
}

runtime::Task<Result<Json>> ProviderGateway::complete_managed(CompletionParams params) {
  Json body = managed_body(params.messages, params.temperature, params.max_tokens, params.metadata, params.response_format,
                           params.tools, params.model_settings, params.reasoning_effort, params.tool_choice,
                           params.strict_tools, false);
  auto& breaker = shared_->managed_breaker;
  // allow_probe is asked only while the breaker is Down, and a probe it admits goes on as a normal
  // request. Otherwise the body is queued with 0 attempts and the caller gets the error at once;
  // the answer to a later replay does not reach this caller.
  if (breaker.state() == health::HealthState::Down && !breaker.allow_probe(shared_->probe_cooldown)) {
    queue::QueuedRequest queued{util::new_uuid_v4(), std::move(body), std::chrono::system_clock::now(), 0};
    shared_->queue.enqueue(std::move(queued));
    co_return fail(OrvaneError::llm_gateway("LLM 网关已熔断（Down），请求已入降级队列"));
  }
  auto config = current_config_from(shared_->config, shared_->settings);
  auto first = co_await send_request_internal(body, config, managed_parts(*shared_));
  if (first || !is_llm_auth_status_error(first.error())) co_return first;
  // If the refresh fails, the caller sees the original authentication error. If it succeeds, the
  // configuration is read again to pick up the new token, and the second result is returned
  // whatever it is, so refreshes cannot loop.
  if (!co_await refresh_llm_auth(shared_->settings)) co_return first;
  auto fresh = current_config_from(shared_->config, shared_->settings);
  co_return co_await send_request_internal(std::move(body), fresh, managed_parts(*shared_));
}

runtime::Task<Result<StreamReceiver>> ProviderGateway::stream(StreamParams params) {
  auto service = provider_service();
  if (!service) {
    logging::warn(kGatewayTarget, "Provider 路由服务不可用，当前流式请求只能使用 managed 兼容路径",
                  {{"error", service.error().display()}});
    co_return co_await stream_managed(std::move(params));
  }
  auto route = co_await (*service)->resolve_route_for_metadata(params.metadata);
  if (!route) co_return fail(route.error());
  if (route->access_mode != provider::LlmAccessMode::Byok) co_return co_await stream_managed(std::move(params));

  auto breaker = co_await byok_circuit_breaker(**service, *route);
  if (!breaker) co_return fail(breaker.error());
  // Refuses before the target is resolved and the messages are converted, which saves that work.
  // Unlike a managed completion, a refused stream is not queued.
  if (!byok_breaker_admits(*breaker, shared_->probe_cooldown)) co_return fail(OrvaneError::llm_gateway(std::string(kByokFusedText)));
  auto start = std::chrono::steady_clock::now();
  if (!route->account_id) co_return fail(OrvaneError::invalid_input("BYOK 路由缺少账号"));
  auto account = co_await (*service)->get_account(*route->account_id);
  if (!account) co_return fail(account.error());
  auto target = co_await provider::resolve_byok_target(**service, *account, route->model_id, shared_->http);
  if (!target) co_return fail(target.error());
  auto messages = to_provider_client_messages(params.messages);
  if (!messages) co_return fail(messages.error());
  auto tools = to_provider_client_tools(params.tools, params.strict_tools);
  if (!tools) co_return fail(tools.error());
  auto options = to_provider_client_options(params.max_tokens, std::nullopt, params.tool_choice,
                                            effective_effort(params.reasoning_effort, params.model_settings),
                                            params.temperature);
  chat_client::ChatRequest request{std::move(*messages), std::move(*tools)};
  auto events = target->client->exec_chat_stream(target->model, std::move(request), options);
  if (!events) {
    auto code = provider::classify_provider_client_error(events.error().display());
    if (code != "authentication") breaker->record_failure();
    co_return fail(OrvaneError::llm_gateway(
        fmt::format("BYOK {} 流式调用失败 [{}]: {}", route->provider_id, code, events.error().display())));
  }
  auto channel = std::make_shared<StreamChannel>(kStreamCapacity);
  // The task holds its own share of the block and the channel, so it can go on after this call has
  // returned the receiver.
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                        provider_client_stream(shared_, std::move(*events), *route, start, channel, *breaker),
                        boost::asio::detached);
  co_return StreamReceiver(std::move(channel));
}

runtime::Task<Result<StreamReceiver>> ProviderGateway::stream_managed(StreamParams params) {
  Json body = managed_body(params.messages, params.temperature, params.max_tokens, params.metadata, std::nullopt,
                           params.tools, params.model_settings, params.reasoning_effort, params.tool_choice,
                           params.strict_tools, true);
  auto channel = std::make_shared<StreamChannel>(kStreamCapacity);
  auto config = current_config_from(shared_->config, shared_->settings);
  // The receiver is returned without waiting for the connection, so a failed connection or an HTTP
  // error reaches the caller as an item in the stream, not as this call's result.
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                        managed_stream_task(shared_, std::move(config), std::move(body), channel),
                        boost::asio::detached);
  co_return StreamReceiver(std::move(channel));
}

runtime::Task<HealthReport> ProviderGateway::health() {
  auto managed = [&] {
    return HealthReport{shared_->managed_breaker.state(), shared_->managed_breaker.last_latency_ms()};
  };
  auto service = shared_->providers.get();
  if (!service) co_return managed();
  auto route = co_await service->get_default_route();
  if (!route || !*route) co_return HealthReport{health::HealthState::Down, 0};
  if ((*route)->access_mode == provider::LlmAccessMode::Managed) {
    auto config = current_config_from(shared_->config, shared_->settings);
    // A breaker that has seen no failures can look healthy even without a token, so a blank token
    // is reported as Down before the breaker is consulted.
    if (blank(config.device_token)) co_return HealthReport{health::HealthState::Down, 0};
    co_return managed();
  }
  auto breaker = co_await byok_circuit_breaker(*service, **route);
  if (!breaker) co_return HealthReport{health::HealthState::Down, 0};
  co_return HealthReport{breaker->state(), breaker->last_latency_ms()};
}

runtime::Task<void> replay_loop(std::shared_ptr<GatewayShared> shared) {
  while (true) {
    co_await shared->recovery.wait();
    if (shared->queue.len() == 0) continue;
    logging::info(kGatewayTarget, "降级队列重放开始", {{"queue_len", shared->queue.len()}});
    while (auto request = shared->queue.dequeue()) {
      // Spaces out the requests to a proxy that has just recovered: at the default 500 ms, ten of
      // them take at least 5 s. The configuration is read after the pause, so a changed token
      // applies to the next send.
      co_await runtime::sleep_for(shared->replay_pause);
      auto config = current_config_from(shared->config, shared->settings);
      auto sent = co_await send_request_internal(request->body, config, managed_parts(*shared));
      if (sent) {
        logging::info(kGatewayTarget, "降级队列请求重放成功", {{"id", request->id}});
        continue;
      }
      auto before = request->attempts;
      if (request->attempts < 255) ++request->attempts;
      // Allows three sends per request. The first failure raises attempts from 0 to 1 and waits 1
      // s, the second raises it to 2 and waits 2 s, and the third finds before at 2, so the
      // request is logged and dropped.
      if (before < 2) {
        logging::warn(kGatewayTarget, "降级队列请求重放失败，退避后重试",
                      {{"id", request->id}, {"attempts", request->attempts}, {"error", sent.error().display()}});
        auto wait = std::chrono::seconds(std::uint64_t{1} << (request->attempts - 1));
        shared->queue.enqueue(std::move(*request));
        co_await runtime::sleep_for(wait);
        // The loop signals itself, since otherwise the requeued request would sit until some other
        // recovery came. Leaving the inner loop also means the rest of the queue is held back
        // during the wait.
        shared->recovery.notify();
        break;
      }
      logging::error(kGatewayTarget, "降级队列请求达到重放上限，停止重试",
                     {{"id", request->id}, {"attempts", request->attempts}, {"error", sent.error().display()}});
    }
  }
}

}  // namespace orvane::llm::client

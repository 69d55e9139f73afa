/*
 * Builds the agent runtime from its parts and keeps it maintained while someone owns it.
 * Construction hands the parts references to one another, then lets two environment variables
 * override the idle limits. `create` starts a background loop that alternates a lease pass and an
 * idle stop with a sleep. The rest combines or wraps calls of the parts for callers that need one
 * answer or cannot await.
 */
#include "agent_runtime/service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <charconv>
#include <cstdlib>

#include "logging/logger.hpp"
#include "storage/engine.hpp"
#include "storage/write_actor.hpp"
#include "runtime/timer.hpp"

namespace orvane::agent_runtime::service {

namespace {

// A whole number from the environment, for the limits that have no page.
std::optional<std::uint64_t> environment_number(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  const std::string_view digits(text);
  std::uint64_t value = 0;
  // The whole text must be digits that fit 64 bits: `30` gives 30, while `30s`, `-1`, an empty
  // text or an overflow counts as unset.
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

runtime::Task<Result<void>> exec_transaction(storage::StorageEngine& storage, std::vector<Statement> statements) {
  namespace wa = storage::write_actor;
  // Capturing by reference works because `statements` lives in this coroutine's frame until the
  // reply arrives.
  co_return co_await wa::request<void>(storage.writer(), [&](wa::Done reply) -> wa::WriteOp {
    return wa::ExecTransaction{std::move(statements), std::move(reply)};
  });
}

// Members are built in the order the class declares them, not in the order of this list. Some
// parts therefore receive references to members not yet built, such as `binding_` in `dialogs_`,
// and must not use them while being constructed. The moves rely on that order too: `packages_`
// copies `tools` and `providers` before `binding_` moves the first and `models_` the second.
AgentRuntimeService::AgentRuntimeService(Private, AppHandle app, std::shared_ptr<storage::StorageEngine> storage,
                                         std::shared_ptr<llm::provider::LlmProviderService> providers,
                                         std::shared_ptr<config::ConfigService> config,
                                         std::shared_ptr<tools::registry::ToolRegistry> tools)
    : app_(app),
      storage_(storage),
      config_(config),
      dialogs_(app.shell, supervisor_, binding_, limits_),
      runs_(app, storage, supervisor_, binding_, run_map_, events_, dialogs_, limits_),
      events_(app, storage, supervisor_, binding_, runs_, run_map_, dialogs_),
      provider_config_(config),
      preparation_(app, storage, runs_),
      packages_({app, storage, providers, config, tools}, preparation_),
      binding_(supervisor_, limits_,
               Binding::Parts{{app, storage, providers, config, std::move(tools)}, preparation_, packages_,
                              provider_config_, runs_}),
      idle_stop_(binding_, supervisor_, runs_, limits_),
      sessions_(supervisor_, binding_),
      models_(std::move(providers), binding_, sessions_) {
  if (auto seconds = environment_number("ORVANE_AGENT_IDLE_STOP_SECONDS"))
    limits_.idle_stop = std::chrono::seconds(*seconds);
  if (auto keep = environment_number("ORVANE_AGENT_IDLE_KEEP")) limits_.idle_keep = *keep;
}

std::shared_ptr<AgentRuntimeService> AgentRuntimeService::create(
    AppHandle app, std::shared_ptr<storage::StorageEngine> storage,
    std::shared_ptr<llm::provider::LlmProviderService> providers, std::shared_ptr<config::ConfigService> config,
    std::shared_ptr<tools::registry::ToolRegistry> tools) {
  auto service = std::make_shared<AgentRuntimeService>(Private{}, app, std::move(storage), std::move(providers),
                                                       std::move(config), std::move(tools));
  app.runtime.spawn(lease_maintenance(service));
  return service;
}

runtime::Task<void> AgentRuntimeService::lease_maintenance(std::weak_ptr<AgentRuntimeService> weak) {
  for (;;) {
    {
      // The strong handle is confined to this block, so the sleep below does not keep the service
      // alive. During a pass it does, and the last release may then happen here.
      auto self = weak.lock();
      if (!self) co_return;
      auto pass = co_await self->maintain_active_run_leases();
      // A failed pass is only logged; the idle stop still runs and the next period tries again.
      if (!pass) {
        logging::warn(kServiceLogTarget, "Agent runtime active-run lease maintenance failed",
                      {{"operation", "agent.runtime.active_run_lease"},
                       {"error_category", pass.error().diagnostic_category()}});
      }
      co_await self->stop_idle_agents();
    }
    co_await runtime::sleep_for(kLeasePeriod);
  }
}

runtime::Task<Result<product::AgentSessionState>> AgentRuntimeService::set_model_reporting_state(
    std::shared_ptr<AgentRuntimeService> service, product::AgentModelRequest request) {
  // The session id is copied because the state read needs it again. If that read fails, the caller
  // gets an error although the model was already switched.
  auto set =
      co_await set_model(service, request.session_id, std::move(request.provider_id), std::move(request.model_id));
  if (!set) co_return fail(set.error());
  co_return co_await service->session_state(std::move(request.session_id));
}

Result<void> AgentRuntimeService::shutdown_blocking() {
  // Blocks until the coroutine ends, so a thread the executor needs to run it must not call this:
  // the wait would not finish.
  return boost::asio::co_spawn(app_.runtime.executor(), shutdown(), boost::asio::use_future).get();
}

}  // namespace orvane::agent_runtime::service

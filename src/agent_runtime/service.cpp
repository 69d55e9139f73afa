#include "agent_runtime/service.hpp"

#include <charconv>
#include <cstdlib>

#include "logging/logger.hpp"
#include "platform/shell.hpp"
#include "storage/engine.hpp"
#include "storage/write_actor.hpp"
#include "runtime/timer.hpp"
#include "util/time.hpp"

namespace orvane::agent_runtime::service {

namespace {

bool is_active(const TrackedRun& run) { return run.summary.status == "running" || run.summary.status == "queued"; }

// A whole number from the environment, for the limits that have no page.
std::optional<std::uint64_t> environment_number(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  const std::string_view digits(text);
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

AgentRuntimeService::AgentRuntimeService(Private, AppHandle app, std::shared_ptr<storage::StorageEngine> storage,
                                         std::shared_ptr<llm::provider::LlmProviderService> providers,
                                         std::shared_ptr<config::ConfigService> config,
                                         std::shared_ptr<tools::registry::ToolRegistry> tools)
    : app_(app),
      storage_(std::move(storage)),
      providers_(std::move(providers)),
      config_(std::move(config)),
      tools_(std::move(tools)),
      readiness_{"preparing", std::nullopt, util::now_rfc3339_offset()} {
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
      auto self = weak.lock();
      if (!self) co_return;
      auto pass = co_await self->maintain_active_run_leases();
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

runtime::Task<Result<void>> AgentRuntimeService::maintain_active_run_leases() {
  const auto now = util::now_rfc3339_offset();
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<nlohmann::ordered_json> payloads;
  {
    // Settled runs stay readable for a while, then leave so the map does not
    // grow for the life of the process.
    auto guard = co_await runs_lock_.write();
    const auto expired = std::chrono::steady_clock::now() - limits_.settled_retention;
    std::erase_if(runs_, [&](const auto& entry) { return entry.second.settled && *entry.second.settled <= expired; });
  }
  {
    auto guard = co_await runs_lock_.read();
    for (const auto& [id, run] : runs_) {
      if (!is_active(run)) continue;
      pairs.emplace_back(id, run.agent_session_id);
      payloads.push_back(run_liveness_payload(id, run, now));
    }
  }
  auto written = co_await exec_transaction(active_run_lease_statements(pairs));
  for (const auto& payload : payloads) app_.shell.emit(kLivenessEvent, payload);
  co_return written;
}

runtime::Task<Result<void>> AgentRuntimeService::exec_transaction(std::vector<Statement> statements) {
  namespace wa = storage::write_actor;
  co_return co_await wa::request<void>(storage_->writer(), [&](wa::Done reply) -> wa::WriteOp {
    return wa::ExecTransaction{std::move(statements), std::move(reply)};
  });
}

runtime::Task<void> AgentRuntimeService::track_run(std::string execution_id, TrackedRun run) {
  auto guard = co_await runs_lock_.write();
  runs_.insert_or_assign(std::move(execution_id), std::move(run));
}

runtime::Task<product::ProductAgentRuntimeState> AgentRuntimeService::state() {
  std::uint32_t active = 0;
  {
    auto guard = co_await runs_lock_.read();
    for (const auto& [id, run] : runs_) active += is_active(run) ? 1 : 0;
  }
  RuntimeReadiness readiness;
  {
    auto guard = co_await readiness_lock_.read();
    readiness = readiness_;
  }
  auto state = product::ProductAgentRuntimeState::ready(active);
  state.phase = readiness.phase == "ready" && active > 0 ? "running" : readiness.phase;
  state.last_error_code = std::move(readiness.code);
  state.updated_at = std::move(readiness.updated_at);
  co_return state;
}

runtime::Task<std::optional<product::AgentRunSummary>> AgentRuntimeService::active_run_for_session(
    std::string session_id) {
  auto guard = co_await runs_lock_.read();
  for (const auto& [id, run] : runs_) {
    if (run.summary.session_id == session_id && is_active(run)) co_return run.summary;
  }
  co_return std::nullopt;
}

runtime::Task<void> AgentRuntimeService::set_readiness(std::string phase, std::optional<std::string> code) {
  auto guard = co_await readiness_lock_.write();
  readiness_ = RuntimeReadiness{std::move(phase), std::move(code), util::now_rfc3339_offset()};
}

runtime::Task<void> AgentRuntimeService::keep_control_server(std::string key, control_server::ControlServer server) {
  auto guard = co_await control_servers_lock_.lock();
  control_servers_.insert_or_assign(std::move(key), std::move(server));
}

runtime::Task<std::size_t> AgentRuntimeService::control_server_count() {
  auto guard = co_await control_servers_lock_.lock();
  co_return control_servers_.size();
}

runtime::Task<Result<void>> AgentRuntimeService::shutdown() {
  if (auto stopped = co_await supervisor_.shutdown_all(kShutdownGrace); !stopped) co_return fail(stopped.error());
  auto guard = co_await control_servers_lock_.lock();
  control_servers_.clear();
  co_return Result<void>{};
}

}  // namespace orvane::agent_runtime::service

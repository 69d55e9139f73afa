// The release check of the managed model: two probes through the ordinary
// machinery (a new chat session, a bind on the managed route, a run, the run
// map, the unbind) with a token from the release pipeline that lives only in
// the cached settings for the length of the check.
#include "agent_runtime/service.hpp"
#include "chat/session.hpp"
#include "chat/text.hpp"
#include "config/config_service.hpp"
#include "runtime/timer.hpp"
#include "storage/engine.hpp"
#include "util/json_record.hpp"
#include "util/uuid.hpp"

namespace orvane::agent_runtime::service {

namespace {

using nlohmann::ordered_json;

constexpr std::string_view kReadyPrompt = "Reply with a short confirmation that the service is ready.";
constexpr std::string_view kReasoningPrompt = "Compute 17 + 25 and reply with the result.";
constexpr auto kPollInterval = std::chrono::milliseconds(100);

OrvaneError contract_broken() {
  return OrvaneError::runtime_unavailable("managed model release canary did not satisfy the response contract");
}

// Clears the transient token however the probes end.
struct TransientTokenGuard {
  config::ConfigService& config;
  // Runs on each way out of the coroutine that owns the guard, early `co_return`s included, so no
  // error path has to clear the token itself.
  ~TransientTokenGuard() { config.set_transient_device_token(std::nullopt); }
};

}  // namespace

BOOST_DESCRIBE_STRUCT(ManagedModelCanaryReport, (),
                      (non_empty_answer, usage_present, reasoning_event_present, duration_ms))
BOOST_DESCRIBE_STRUCT(ManagedModelCanarySummary, (), (model, thinking_off, thinking_on))

ordered_json to_json(const ManagedModelCanarySummary& summary) { return util::record_json(summary); }

// Runs the probe with thinking off, then the one with thinking on; the first failure ends the
// check without a summary. The service pointer is taken by value, which keeps the service alive
// across the suspensions.
runtime::Task<Result<ManagedModelCanarySummary>> AgentRuntimeService::run_release_managed_model_canary(
    std::shared_ptr<AgentRuntimeService> service, std::string access_token) {
  // A token of only blanks is refused before it reaches the settings, so there is nothing to clear
  // on this path.
  if (chat::trim(access_token).empty()) co_return fail(OrvaneError::auth_session_expired());
  service->config_->set_transient_device_token(std::move(access_token));
  // Must outlive both probes, since each binds and runs while the token is set.
  TransientTokenGuard clear{*service->config_};
  const std::string model(kCanaryModel);
  auto off = co_await run_release_managed_model_canary_check(service, model, "off", false);
  if (!off) co_return fail(off.error());
  auto on = co_await run_release_managed_model_canary_check(service, model, "high", true);
  if (!on) co_return fail(on.error());
  co_return ManagedModelCanarySummary{model, *off, *on};
}

// Each probe makes its own session, binds it, starts one run and polls the run map until that run
// settles. It then unbinds and judges the copy of the run it took from the map.
runtime::Task<Result<ManagedModelCanaryReport>> AgentRuntimeService::run_release_managed_model_canary_check(
    std::shared_ptr<AgentRuntimeService> service, std::string model_id, std::string thinking_level,
    bool reasoning_required) {
  chat::session::NewSession fields;
  fields.adapter_kind = "agent";
  auto session = co_await chat::session::create_session_with_project(service->storage_->writer(), std::move(fields));
  if (!session) co_return fail(session.error());
  const std::string session_id = session->id;
  auto route = llm::provider::ModelRoute::managed(std::move(model_id));

  product::SessionBindRequest bind{session_id, route, {}, chat::ChatPermissionMode::FullAccess, "en-US"};
  if (auto bound = co_await bind_session(service, std::move(bind)); !bound) co_return fail(bound.error());
  // Taken after the bind, so `duration_ms` leaves out the binding but includes the run, up to one
  // poll interval of waiting, and the unbind.
  const auto started = std::chrono::steady_clock::now();

  product::AgentRunRequest request;
  request.session_id = session_id;
  request.prompt = std::string(reasoning_required ? kReasoningPrompt : kReadyPrompt);
  // The same route the session was bound on, so bind and run name the same model.
  request.model_route = route;
  request.permission_mode = chat::ChatPermissionMode::FullAccess;
  request.client_user_message_id = util::new_uuid_v4();
  request.client_assistant_message_id = util::new_uuid_v4();
  request.thinking_level = std::move(thinking_level);
  auto accepted = co_await service->run(std::move(request));
  if (!accepted) co_return fail(accepted.error());
  const std::string execution_id = accepted->execution_id;

  const auto deadline = std::chrono::steady_clock::now() + service->limits_.canary_settle;
  std::optional<TrackedRun> settled;
  for (;;) {
    auto run = co_await service->tracked_run(execution_id);
    // Any status other than these two ends the wait, a failed run included; that is judged below.
    // A run not found in the map counts as unsettled and is polled until the deadline.
    if (run && run->summary.status != "queued" && run->summary.status != "running") {
      settled = std::move(run);
      break;
    }
    // Checked after the look at the run, so one that settled during the last sleep still counts.
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)co_await service->cancel(execution_id);
      co_return fail(OrvaneError::runtime_unavailable("managed model release canary timed out"));
    }
    co_await runtime::sleep_for(kPollInterval);
  }

  if (auto unbound = co_await service->unbind_session(session_id); !unbound) co_return fail(unbound.error());
  ManagedModelCanaryReport report;
  report.non_empty_answer = !chat::trim(settled->final_text).empty();
  // Usage that was reported with a total of 0 tokens counts as absent.
  report.usage_present = settled->summary.usage && settled->summary.usage->total_tokens != 0;
  report.reasoning_event_present = settled->thinking_delta_count > 0;
  report.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  // The reply's content is not compared: for the sum, "42" and any other non-blank text pass
  // alike. A completed run with an answer, 30 tokens and no thinking deltas passes with thinking
  // "off" but fails with "high", where reasoning is required.
  if (settled->summary.status != "completed" || !report.non_empty_answer || !report.usage_present ||
      (reasoning_required && !report.reasoning_event_present))
    co_return fail(contract_broken());
  co_return report;
}

}  // namespace orvane::agent_runtime::service

/*
 * Asks the gateway for its health report and maps the three states to the words the page knows.
 * The only failure answered is a gateway service that cannot be resolved.
 */
#include "commands/llm_health.hpp"

#include <array>

#include "commands/command_names.hpp"
#include "llm/llm_gateway.hpp"

namespace orvane::commands::llm_health {

namespace {

runtime::Task<Answer> get_llm_health(Invocation inv) {
  auto gateway = inv.service<llm::LlmGateway>("llm");
  if (!gateway) co_return gateway.error();
  auto report = co_await (*gateway)->health();
  // Starts empty and becomes an object with the first key set.
  ipc::AnswerJson out;
  switch (report.state) {
    case llm::health::HealthState::Ok:
      out["status"] = "ok";
      out["latency_ms"] = report.latency_ms;
      break;
    case llm::health::HealthState::Degraded:
      out["status"] = "warn";
      // The key is kept with null, so the page finds latency_ms in all three states.
      out["latency_ms"] = nullptr;
      break;
    case llm::health::HealthState::Down:
      out["status"] = "err";
      out["latency_ms"] = nullptr;
      break;
  }
  co_return Answer::resolve(std::move(out));
}

constexpr std::array kEntries = {
    ipc::task_command("get_llm_health", &get_llm_health, "", "LlmGateway(llm)", false),
};

}  // namespace

std::span<const ipc::CommandEntry> entries() { return kEntries; }

}  // namespace orvane::commands::llm_health

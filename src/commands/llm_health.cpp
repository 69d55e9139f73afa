#include "commands/llm_health.hpp"

#include <array>

namespace orvane::commands::llm_health {

namespace {

using ipc::Answer;
using ipc::Invocation;

runtime::Task<Answer> get_llm_health(Invocation inv) {
  auto gateway = inv.service<llm::LlmGateway>("llm");
  if (!gateway) co_return gateway.error();
  auto health = co_await (*gateway)->health();
  co_return Answer::resolve(health_json(health));
}

constexpr std::array kEntries = {
    ipc::task_command("get_llm_health", &get_llm_health, "", "LlmGateway(llm)", false),
};

}  // namespace

std::span<const ipc::CommandEntry> entries() { return kEntries; }

ipc::AnswerJson health_json(const llm::LlmHealth& health) {
  ipc::AnswerJson out = ipc::AnswerJson::object();
  switch (health.level) {
    case llm::LlmHealth::Level::Healthy:
      out["status"] = "ok";
      out["latency_ms"] = health.latency_ms;
      break;
    case llm::LlmHealth::Level::Warning:
      out["status"] = "warn";
      out["latency_ms"] = nullptr;
      break;
    case llm::LlmHealth::Level::Error:
      out["status"] = "err";
      out["latency_ms"] = nullptr;
      break;
  }
  return out;
}

}  // namespace orvane::commands::llm_health

/*
 * Offers the page a single command that looks up the assistant, reads the request, awaits the
 * fallback and answers with its output or a rejection.
 */
#include "commands/ai_assistant_commands.hpp"

#include <array>

#include "ai_assistant/fallback.hpp"
#include "commands/command_names.hpp"

namespace orvane::commands::ai_assistant_commands {

namespace {

// The assistant is looked up before the request is read, so a missing service is answered first
// even when the request is malformed too.
runtime::Task<Answer> assistant_fallback_process(Invocation inv) {
  auto assistant = inv.service<ai_assistant::AiNodeAssistant>("assistant");
  if (!assistant) co_return assistant.error();
  auto request = inv.record_arg("request", ai_assistant::read_fallback_request);
  if (!request) co_return request.error();
  auto output = co_await (*assistant)->fallback_process(std::move(*request));
  if (!output) co_return Answer::reject(output.error().display());
  // The output becomes JSON through its own conversion in this initialisation.
  ipc::AnswerJson out = *output;
  co_return Answer::resolve(std::move(out));
}

constexpr std::array kEntries = {
    ipc::task_command("assistant_fallback_process", &assistant_fallback_process, "request",
                      "AiNodeAssistant(assistant)", false),
};

}  // namespace

std::span<const ipc::CommandEntry> entries() { return kEntries; }

}  // namespace orvane::commands::ai_assistant_commands

/*
 * Answers two page commands that each update one fixed Python component. Both handlers choose a
 * component constant and pass it to the same update step, which awaits the python_components call
 * and turns its outcome into a JSON status or a rejection.
 */
#include "commands/plugin_updates.hpp"

#include <array>

#include "commands/command_names.hpp"
#include "ipc/invocation.hpp"
#include "python_components/components.hpp"

namespace orvane::commands::plugin_updates {

namespace {

namespace pc = orvane::python_components;

// A failure rejects with the error's display text as a plain string, not a coded client fault, so
// the page has no code to branch on.
runtime::Task<Answer> update(Invocation inv, std::string component) {
  auto updating = pc::update_python_component(inv.app(), inv.runtime(), std::move(component));
  auto status = co_await std::move(updating);
  if (!status) co_return Answer::reject(status.error().display());
  co_return Answer::resolve(pc::to_json(*status));
}

runtime::Task<Answer> plugin_update_markitdown(Invocation inv) {
  std::string component(pc::kDocAi);
  auto updating = update(std::move(inv), std::move(component));
  co_return co_await std::move(updating);
}

runtime::Task<Answer> plugin_update_paddleocr(Invocation inv) {
  std::string component(pc::kDocAiOcr);
  auto updating = update(std::move(inv), std::move(component));
  co_return co_await std::move(updating);
}

constexpr std::array kEntries = {
    ipc::task_command("plugin_update_markitdown", &plugin_update_markitdown, "", "ConfigService(config)", true),
    ipc::task_command("plugin_update_paddleocr", &plugin_update_paddleocr, "", "ConfigService(config)", true),
};

}  // namespace

std::span<const ipc::CommandEntry> entries() { return kEntries; }

}  // namespace orvane::commands::plugin_updates

/*
 * Answers the two capability node commands by querying the ToolRegistry and converting the nodes
 * it returns to JSON. Both handlers are coroutines that wait on the registry and share node_json,
 * so a node looks the same listed or fetched. A failed listing becomes a client fault through
 * capability_node_fault.
 */
#include "commands/capability_nodes.hpp"

#include <array>

#include "chat/text.hpp"
#include "commands/command_names.hpp"
#include "ipc/fault_answer.hpp"
#include "tools/registry/tool_registry.hpp"

namespace orvane::commands::capability_nodes {

namespace {

using tools::registry::ToolRegistry;

// append_json writes the node as JSON text, which is parsed back here so that the answer holds
// structured JSON instead of a string.
ipc::AnswerJson node_json(const tools::capability::ExecutableToolNodeV1& node) {
  std::string text;
  tools::capability::append_json(text, node);
  return ipc::AnswerJson::parse(text);
}

runtime::Task<Answer> capability_node_list(Invocation inv) {
  auto registry = inv.service<ToolRegistry>("registry");
  if (!registry) co_return registry.error();
  auto nodes = co_await (*registry)->list_capability_nodes();
  if (!nodes) co_return ipc::fault_answer(capability_node_fault(nodes.error().display(), "capability_node.list"));
  ipc::AnswerJson out = ipc::AnswerJson::array();
  for (const auto& node : *nodes) out.push_back(node_json(node));
  co_return Answer::resolve(std::move(out));
}

runtime::Task<Answer> capability_node_get(Invocation inv) {
  auto registry = inv.service<ToolRegistry>("registry");
  if (!registry) co_return registry.error();
  auto id = inv.arg<std::string>("capabilityId");
  if (!id) co_return id.error();
  // The id is trimmed before the look-up, so " a " finds "a". An id without a node is answered
  // with null, not with an error.
  auto node = co_await (*registry)->get_capability_node(std::string(chat::trim(*id)));
  co_return Answer::resolve(node ? node_json(*node) : ipc::AnswerJson(nullptr));
}

constexpr std::array kEntries = {
    ipc::task_command("capability_node_list", &capability_node_list, "", "ToolRegistry(registry)", false),
    ipc::task_command("capability_node_get", &capability_node_get, "capabilityId", "ToolRegistry(registry)", false),
};

}  // namespace

std::span<const ipc::CommandEntry> entries() { return kEntries; }

contracts::desktop_fault::ClientFaultV1 capability_node_fault(std::string message, std::string_view operation) {
  return contracts::desktop_fault::ClientFaultV1::from_orvane_for_operation_with_codes(
      OrvaneError::other(std::move(message)), operation, std::nullopt, std::nullopt);
}

}  // namespace orvane::commands::capability_nodes

/*
 * Connects the page's save, validate and execute commands to the user-node service. Each handler
 * checks for the storage before it reads arguments, and returns the refusal unchanged if either is
 * unusable. Saving and validating share one manifest reader, so both accept the same input shape,
 * while execution works from a node id and a JSON input.
 */
#include "commands/script_nodes.hpp"

#include <array>

#include "commands/command_names.hpp"
#include "scripts/user_nodes.hpp"
#include "storage/engine.hpp"

namespace orvane::commands::script_nodes {

namespace {

namespace user_nodes = scripts::user_nodes;

// Rewraps the reader's result so that callers get either a typed manifest or an Answer they can
// return directly.
std::expected<scripts::manifest::UserNodeManifest, Answer> manifest_arg(const Invocation& inv) {
  auto manifest = inv.record_arg("manifest", scripts::manifest::read_manifest);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  return std::move(*manifest);
}

runtime::Task<Answer> save_user_node(Invocation inv) {
  auto storage = inv.service<storage::StorageEngine>("storage");
  if (!storage) co_return storage.error();
  auto manifest = manifest_arg(inv);
  if (!manifest) co_return manifest.error();
  auto overwrite = inv.opt_arg<bool>("allowOverwrite");
  if (!overwrite) co_return overwrite.error();
  // An absent allowOverwrite counts as false, so the page has to ask for an overwrite explicitly.
  auto saved = co_await user_nodes::save_user_node(**storage, std::move(*manifest), overwrite->value_or(false));
  if (!saved) co_return Answer::reject(saved.error());
  co_return Answer::resolve();
}

runtime::Task<Answer> validate_user_node(Invocation inv) {
  auto storage = inv.service<storage::StorageEngine>("storage");
  if (!storage) co_return storage.error();
  auto manifest = manifest_arg(inv);
  if (!manifest) co_return manifest.error();
  // The verdict is the resolved value, whatever it says about the manifest. A rejection means only
  // that the storage was absent or the manifest could not be read.
  co_return Answer::resolve(user_nodes::validate_user_node(*manifest));
}

runtime::Task<Answer> execute_user_node(Invocation inv) {
  auto storage = inv.service<storage::StorageEngine>("storage");
  if (!storage) co_return storage.error();
  auto a = inv.args<std::string, ipc::Json>("nodeId", "input");
  if (!a) co_return std::move(a.error());
  auto& [node_id, input] = *a;
  // The id and input are moved out of the argument tuple, so neither may be used after this call.
  auto result = co_await user_nodes::execute_user_node(inv.runtime(), inv.app(), **storage, std::move(node_id), std::move(input));
  if (!result) co_return Answer::reject(result.error());
  co_return Answer::resolve(std::move(*result));
}

constexpr std::array kEntries = {
    ipc::task_command("save_user_node", &save_user_node, "manifest,allowOverwrite", "StorageEngine(storage)", false),
    ipc::task_command("validate_user_node", &validate_user_node, "manifest", "StorageEngine(storage)", false),
    ipc::task_command("execute_user_node", &execute_user_node, "nodeId,input", "StorageEngine(storage)", true),
};

}  // namespace

std::span<const ipc::CommandEntry> entries() { return kEntries; }

}  // namespace orvane::commands::script_nodes

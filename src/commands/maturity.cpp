/*
 * Runs the node lifecycle commands and answers each with nothing on success or the error text on
 * failure. A handler looks up the storage engine, then reads its arguments, and stops at the first
 * of the two that fails, so the lifecycle module is called only with a complete set. The result of
 * that call goes through one shared helper. The handlers keep no state of their own, and the table
 * at the end binds command names to them.
 */
#include "commands/maturity.hpp"

#include <array>

#include "commands/command_names.hpp"
#include "registry/node_lifecycle.hpp"
#include "storage/engine.hpp"

namespace orvane::commands::maturity {

namespace {

using contracts::node_lifecycle::NodeMaturity;
using contracts::node_lifecycle::PromotionDecision;
namespace lifecycle = registry::node_lifecycle;

// A finished change carries no value, so success resolves empty; the error text becomes the
// rejection as it stands.
Answer answer(const lifecycle::Text& done) { return done ? Answer::resolve() : Answer::reject(done.error()); }

runtime::Task<Answer> confirm_user_node(Invocation inv) {
  auto storage = inv.service<storage::StorageEngine>("storage");
  if (!storage) co_return storage.error();
  auto id = inv.arg<std::string>("nodeId");
  if (!id) co_return id.error();
  // The engine is passed by reference while the shared pointer stays in this coroutine's frame,
  // which keeps the engine alive until the awaited change has finished.
  co_return answer(co_await lifecycle::confirm_user_node(**storage, std::move(*id)));
}

runtime::Task<Answer> set_user_node_enabled(Invocation inv) {
  auto storage = inv.service<storage::StorageEngine>("storage");
  if (!storage) co_return storage.error();
  auto a = inv.args<std::string, bool>("nodeId", "enabled");
  if (!a) co_return std::move(a.error());
  // The bindings refer into `a`, which lives in the coroutine frame, so moving `id` below takes
  // the string out of it without a copy.
  auto& [id, enabled] = *a;
  co_return answer(co_await lifecycle::set_user_node_enabled(**storage, std::move(id), enabled));
}

runtime::Task<Answer> handle_promotion_decision(Invocation inv) {
  auto storage = inv.service<storage::StorageEngine>("storage");
  if (!storage) co_return storage.error();
  auto a = inv.args<std::string, PromotionDecision>("nodeId", "decision");
  if (!a) co_return std::move(a.error());
  auto& [id, decision] = *a;
  co_return answer(co_await lifecycle::handle_promotion_decision(**storage, std::move(id), decision));
}

runtime::Task<Answer> demote_node(Invocation inv) {
  auto storage = inv.service<storage::StorageEngine>("storage");
  if (!storage) co_return storage.error();
  // Types and keys pair up by position: the second type, NodeMaturity, reads "targetMaturity".
  // Reordering one list without the other reads a key as the wrong type.
  auto a = inv.args<std::string, NodeMaturity, std::string>("nodeId", "targetMaturity", "reason");
  if (!a) co_return std::move(a.error());
  auto& [id, target, reason] = *a;
  co_return answer(co_await lifecycle::demote_node(**storage, std::move(id), target, std::move(reason)));
}

runtime::Task<Answer> mark_node_broken(Invocation inv) {
  auto storage = inv.service<storage::StorageEngine>("storage");
  if (!storage) co_return storage.error();
  auto a = inv.args<std::string, std::string>("nodeId", "reason");
  if (!a) co_return std::move(a.error());
  auto& [id, reason] = *a;
  co_return answer(co_await lifecycle::mark_node_broken(**storage, std::move(id), std::move(reason)));
}

runtime::Task<Answer> deprecate_node(Invocation inv) {
  auto storage = inv.service<storage::StorageEngine>("storage");
  if (!storage) co_return storage.error();
  auto id = inv.arg<std::string>("nodeId");
  if (!id) co_return id.error();
  co_return answer(co_await lifecycle::deprecate_node(**storage, std::move(*id)));
}

// The third field lists the argument keys the handler reads and the fourth the service it looks
// up, so a change to a handler's arguments belongs here too.
constexpr std::array kEntries = {
    ipc::task_command("confirm_user_node", &confirm_user_node, "nodeId", "StorageEngine(storage)", false),
    ipc::task_command("set_user_node_enabled", &set_user_node_enabled, "nodeId,enabled", "StorageEngine(storage)",
                      false),
    ipc::task_command("handle_promotion_decision", &handle_promotion_decision, "nodeId,decision",
                      "StorageEngine(storage)", false),
    ipc::task_command("demote_node", &demote_node, "nodeId,targetMaturity,reason", "StorageEngine(storage)", false),
    ipc::task_command("mark_node_broken", &mark_node_broken, "nodeId,reason", "StorageEngine(storage)", false),
    ipc::task_command("deprecate_node", &deprecate_node, "nodeId", "StorageEngine(storage)", false),
};

}  // namespace

// The array has static storage, so the returned span stays valid for the whole run.
std::span<const ipc::CommandEntry> entries() { return kEntries; }

}  // namespace orvane::commands::maturity

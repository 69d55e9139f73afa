/*
 * Exposes the goal store to the page. Each handler builds a GoalStore from the storage engine,
 * reads its arguments and awaits one store method. Methods that yield a goal share answer(), while
 * listing and the active goal write their own JSON because they yield a list or an optional.
 * Errors are rejected with their display text, and nothing is cached here between calls.
 */
#include "commands/goal.hpp"

#include <array>

#include "commands/command_names.hpp"
#include "commands/workbench_answer.hpp"
#include "goal/goal_store.hpp"
#include "storage/engine.hpp"

namespace orvane::commands::goal {

namespace {

namespace g = orvane::goal;

constexpr std::string_view kStorage = "StorageEngine(storage)";

// A missing engine comes back as a ready Answer, which every handler returns before it looks at
// its arguments.
std::expected<g::GoalStore, Answer> store(const Invocation& inv) {
  auto engine = inv.service<storage::StorageEngine>("storage");
  if (!engine) return std::unexpected(std::move(engine.error()));
  return g::GoalStore::from_engine(**engine);
}

// The error has to be checked first, since to_json needs a goal. Handlers await the store method
// inside the call to this function, so they need no error branch of their own.
Answer answer(Result<g::AgentGoal> result) {
  if (!result) return Answer::reject(result.error().display());
  return Answer::resolve(g::to_json(*result));
}

runtime::Task<Answer> goal_create(Invocation inv) {
  auto goals = store(inv);
  if (!goals) co_return goals.error();
  auto input = inv.record_arg("input", &g::read_create_input);
  if (!input) co_return input.error();
  co_return answer(co_await goals->create(std::move(*input)));
}

runtime::Task<Answer> goal_list(Invocation inv) {
  auto goals = store(inv);
  if (!goals) co_return goals.error();
  auto listed = co_await goals->list();
  if (!listed) co_return Answer::reject(listed.error().display());
  // An explicit array, so that having no goals answers [] and not null.
  ipc::AnswerJson out = ipc::AnswerJson::array();
  for (const auto& goal : *listed) out.push_back(g::to_json(goal));
  co_return Answer::resolve(std::move(out));
}

runtime::Task<Answer> goal_get_active(Invocation inv) {
  auto goals = store(inv);
  if (!goals) co_return goals.error();
  auto active = co_await goals->get_active();
  if (!active) co_return Answer::reject(active.error().display());
  // Two layers are unwrapped: the outer one tells failure from success, the inner one whether a
  // goal is active. No active goal is a success and resolves to null; the double dereference below
  // relies on this check.
  if (!*active) co_return Answer::resolve(nullptr);
  co_return Answer::resolve(g::to_json(**active));
}

runtime::Task<Answer> goal_update_progress(Invocation inv) {
  auto goals = store(inv);
  if (!goals) co_return goals.error();
  auto a = inv.args<std::string, std::int64_t>("id", "currentStepIndex");
  // Both arguments are read together, so a missing or mistyped one ends the call before the store
  // is changed.
  if (!a) co_return std::move(a.error());
  auto& [id, index] = *a;
  co_return answer(co_await goals->update_progress(std::move(id), index));
}

// Complete and cancel: a new status and no reason.
template <g::GoalStatus Status>
runtime::Task<Answer> goal_set_status(Invocation inv) {
  // The status is a template argument, not a page argument, so each instance has the plain handler
  // signature the table takes. The page picks the status by command name alone.
  auto goals = store(inv);
  if (!goals) co_return goals.error();
  auto id = inv.arg<std::string>("id");
  if (!id) co_return id.error();
  // An empty optional tells set_status that there is no reason to give.
  std::optional<std::string> no_reason;
  co_return answer(co_await goals->set_status(std::move(*id), Status, std::move(no_reason)));
}

// Blocking has its own store method and needs a reason: it is read as a plain string, so a call
// without one is answered with the argument error.
runtime::Task<Answer> goal_block(Invocation inv) {
  auto goals = store(inv);
  if (!goals) co_return goals.error();
  auto a = inv.args<std::string, std::string>("id", "reason");
  if (!a) co_return std::move(a.error());
  auto& [id, reason] = *a;
  co_return answer(co_await goals->block(std::move(id), std::move(reason)));
}

runtime::Task<Answer> goal_resume(Invocation inv) {
  auto goals = store(inv);
  if (!goals) co_return goals.error();
  auto id = inv.arg<std::string>("id");
  if (!id) co_return id.error();
  co_return answer(co_await goals->resume(std::move(*id)));
}

// goal_complete and goal_cancel are two instances of the same template. A further status without a
// reason needs just one more row.
constexpr std::array kEntries = {
    ipc::task_command("goal_create", &goal_create, "input", kStorage, false),
    ipc::task_command("goal_list", &goal_list, "", kStorage, false),
    ipc::task_command("goal_get_active", &goal_get_active, "", kStorage, false),
    ipc::task_command("goal_update_progress", &goal_update_progress, "id,currentStepIndex", kStorage, false),
    ipc::task_command("goal_complete", &goal_set_status<g::GoalStatus::Completed>, "id", kStorage, false),
    ipc::task_command("goal_cancel", &goal_set_status<g::GoalStatus::Cancelled>, "id", kStorage, false),
    ipc::task_command("goal_block", &goal_block, "id,reason", kStorage, false),
    ipc::task_command("goal_resume", &goal_resume, "id", kStorage, false),
};

}  // namespace

std::span<const ipc::CommandEntry> entries() { return kEntries; }

}  // namespace orvane::commands::goal

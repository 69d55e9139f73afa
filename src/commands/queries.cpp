/*
 * Answers the workbench's read-only commands. Queries without arguments go straight into the table
 * through the storage_query template, with the query function as its template argument. The others
 * have a handler that looks up the storage, reads the arguments, awaits one workbench query and
 * passes the result to the shared answer helper. Storage comes first throughout, so its refusal
 * wins over a bad argument.
 */
#include "commands/queries.hpp"

#include <array>

#include "commands/workbench_answer.hpp"
#include "workbench/adapters.hpp"
#include "workbench/kanban.hpp"
#include "workbench/review_queue.hpp"
#include "workbench/user_nodes.hpp"
#include "workbench/workflows.hpp"

namespace orvane::commands::queries {

namespace {

using namespace workbench_answer::names;

runtime::Task<Answer> workflow_get_detail(Invocation inv) {
  auto storage = workbench_answer::storage(inv);
  if (!storage) co_return storage.error();
  auto id = inv.arg<std::string>("workflowId");
  if (!id) co_return id.error();
  co_return answer(co_await wb::workflow_get_detail_impl(**storage, *id));
}

runtime::Task<Answer> overview_get_stats(Invocation inv) {
  // Refused like the other queries while start-up has not placed the storage.
  auto storage = workbench_answer::storage(inv);
  if (!storage) co_return storage.error();
  // The figures come from a call that takes no storage and is not awaited, so after the check
  // above this command has no failure path.
  co_return Answer::resolve(wb::overview_stats());
}

runtime::Task<Answer> review_get_data(Invocation inv) {
  auto storage = workbench_answer::storage(inv);
  if (!storage) co_return storage.error();
  // Two layers are involved: the outer result fails when the argument cannot be read, and the
  // inner optional is empty when no node was named. The query receives the inner optional and so
  // has to handle both a given and an absent node.
  auto node = inv.opt_arg<std::string>("nodeId");
  if (!node) co_return node.error();
  co_return answer(co_await wb::review_get_data_impl(**storage, *node));
}

runtime::Task<Answer> list_script_review_history(Invocation inv) {
  auto storage = workbench_answer::storage(inv);
  if (!storage) co_return storage.error();
  // Here the node is required and only the limit may be absent. An absent limit is passed on as an
  // empty optional, and no default or upper bound is applied at this point.
  auto a = inv.args<std::string, std::optional<std::uint32_t>>("nodeId", "limit");
  if (!a) co_return std::move(a.error());
  auto& [node, limit] = *a;
  co_return answer(co_await wb::list_script_review_history_impl(**storage, node, limit));
}

runtime::Task<Answer> adapter_get_detail(Invocation inv) {
  auto storage = workbench_answer::storage(inv);
  if (!storage) co_return storage.error();
  auto id = inv.arg<std::string>("adapterId");
  if (!id) co_return id.error();
  co_return answer(co_await wb::adapter_get_detail(**storage, *id));
}

// A query that gains an argument can no longer use storage_query as it stands here; it needs a
// handler of its own and its argument name in the third column.
constexpr std::array kEntries = {
    ipc::task_command("workflow_list", &storage_query<&wb::workflow_list>, "", kStorageService, false),
    ipc::task_command("workflow_get_detail", &workflow_get_detail, "workflowId", kStorageService, false),
    ipc::task_command("overview_get_stats", &overview_get_stats, "", kStorageService, false),
    ipc::task_command("list_user_nodes", &storage_query<&wb::list_user_nodes_rows>, "", kStorageService, false),
    ipc::task_command("review_get_data", &review_get_data, "nodeId", kStorageService, false),
    ipc::task_command("list_script_review_history", &list_script_review_history, "nodeId,limit", kStorageService,
                      false),
    ipc::task_command("kanban_get_columns", &storage_query<&wb::kanban_get_columns>, "", kStorageService, false),
    ipc::task_command("adapter_list", &storage_query<&wb::adapter_list>, "", kStorageService, false),
    ipc::task_command("adapter_get_detail", &adapter_get_detail, "adapterId", kStorageService, false),
};

}  // namespace

std::span<const ipc::CommandEntry> entries() { return kEntries; }

}  // namespace orvane::commands::queries

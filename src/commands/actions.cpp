/*
 * Carries out review decisions, kanban moves and tool approval answers for the page. Each handler
 * first finds the service it needs, then reads its arguments, and returns at the first failure;
 * only then does it await the workbench operation and convert the result with answer. The three
 * approval commands differ only in the settings they give answer_approval. The table at the end
 * ties command names to handlers.
 */
#include "commands/actions.hpp"

#include <array>

#include "commands/workbench_answer.hpp"
#include "tools/approvals.hpp"
#include "workbench/approvals.hpp"
#include "workbench/kanban.hpp"
#include "workbench/review_queue.hpp"

namespace orvane::commands::actions {

namespace {

using namespace workbench_answer::names;

// Names the service under the same key, "approvals", that answer_approval looks up; change both
// together.
constexpr std::string_view kApprovalsService = "PendingToolApprovals(approvals)";

runtime::Task<Answer> review_approve(Invocation inv) {
  auto storage = workbench_answer::storage(inv);
  if (!storage) co_return storage.error();
  auto ids = inv.arg<std::vector<std::string>>("ids");
  if (!ids) co_return ids.error();
  co_return answer(co_await wb::review_approve_impl(**storage, std::move(*ids)));
}

runtime::Task<Answer> review_reject(Invocation inv) {
  auto storage = workbench_answer::storage(inv);
  if (!storage) co_return storage.error();
  auto a = inv.args<std::vector<std::string>, std::optional<std::string>>("ids", "reason");
  if (!a) co_return std::move(a.error());
  // The bindings refer into a, so moving ids and reason below empties a and copies nothing.
  auto& [ids, reason] = *a;
  co_return answer(co_await wb::review_reject_impl(**storage, std::move(ids), std::move(reason)));
}

runtime::Task<Answer> kanban_move_task(Invocation inv) {
  auto storage = workbench_answer::storage(inv);
  if (!storage) co_return storage.error();
  auto a = inv.args<std::string, std::string>("taskId", "targetColumn");
  if (!a) co_return std::move(a.error());
  auto& [task, column] = *a;
  co_return answer(co_await wb::kanban_move_task(**storage, std::move(task), std::move(column)));
}

// Reads the key (and, for the answers that take them, the flag and reason),
// then delivers the decision.
runtime::Task<Answer> answer_approval(Invocation inv, std::optional<bool> fixed_approved, bool takes_reason) {
  // Looked up before the arguments, so a call with neither a service nor a readable key is
  // answered with the service error.
  auto approvals = inv.service<tools::PendingToolApprovals>("approvals");
  if (!approvals) co_return approvals.error();
  auto key = inv.arg<std::string>("sessionId");
  if (!key) co_return key.error();
  tools::ApprovalResponse response;
  // A set value means the command itself is the decision, and an "approved" argument is not read.
  // With nullopt the caller must supply the flag.
  if (fixed_approved) {
    response.approved = *fixed_approved;
  } else {
    auto approved = inv.arg<bool>("approved");
    if (!approved) co_return approved.error();
    response.approved = *approved;
  }
  if (takes_reason) {
    // Two layers: an unreadable reason fails the call, while a readable but absent one leaves
    // response.reason empty and the decision is still delivered.
    auto reason = inv.opt_arg<std::string>("reason");
    if (!reason) co_return reason.error();
    response.reason = std::move(*reason);
  }
  co_return answer(co_await wb::send_approval(**approvals, std::move(*key), std::move(response)));
}

// Takes no reason, so one sent along is ignored; tool_reject and chat_approve_tool read it.
runtime::Task<Answer> tool_approve(Invocation inv) { co_return co_await answer_approval(std::move(inv), true, false); }
runtime::Task<Answer> tool_reject(Invocation inv) { co_return co_await answer_approval(std::move(inv), false, true); }
runtime::Task<Answer> chat_approve_tool(Invocation inv) {
  co_return co_await answer_approval(std::move(inv), std::nullopt, true);
}

// The third column repeats the argument names the handlers read. The compiler doesn't compare the
// two, so a renamed argument must be changed in both places.
constexpr std::array kEntries = {
    ipc::task_command("review_approve", &review_approve, "ids", kStorageService, false),
    ipc::task_command("review_reject", &review_reject, "ids,reason", kStorageService, false),
    ipc::task_command("kanban_move_task", &kanban_move_task, "taskId,targetColumn", kStorageService, false),
    ipc::task_command("tool_approve", &tool_approve, "sessionId", kApprovalsService, false),
    ipc::task_command("tool_reject", &tool_reject, "sessionId,reason", kApprovalsService, false),
    ipc::task_command("chat_approve_tool", &chat_approve_tool, "sessionId,approved,reason", kApprovalsService, false),
};

}  // namespace

// The array has static storage, so the span stays valid for the life of the program.
std::span<const ipc::CommandEntry> entries() { return kEntries; }

}  // namespace orvane::commands::actions

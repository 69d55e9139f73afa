/*
 * Finds the sender registered under the approval key and passes the response to it, with separate
 * errors for a missing entry and a failed send.
 */
#include "workbench/approvals.hpp"

namespace orvane::workbench {

runtime::Task<TextResult<void>> send_approval(tools::PendingToolApprovals& approvals, std::string key,
                                              tools::ApprovalResponse response) {
  auto sender = co_await approvals.find(key);
  if (!sender) co_return text_error("未找到 session " + key + " 的待审批通道");
  if (!co_await sender->send(std::move(response))) co_return text_error("审批通道已关闭——流式可能已结束");
  co_return TextResult<void>{};
}

}  // namespace orvane::workbench

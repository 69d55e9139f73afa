// Delivers the user's decision on a pending tool call to whoever waits for it
// under the approval key. It never runs, refuses or audits the tool itself,
// and leaves the entry for its owner to remove.
#pragma once

#include <string>

#include "tools/approvals.hpp"
#include "workbench/db.hpp"

namespace orvane::workbench {

runtime::Task<TextResult<void>> send_approval(tools::PendingToolApprovals& approvals, std::string key,
                                              tools::ApprovalResponse response);

}  // namespace orvane::workbench

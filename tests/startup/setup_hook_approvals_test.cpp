// The setup hook places the tool-approval state, empty, before the start-up
// task runs, so a waiter registered in it is what the approval commands find.
#include <gtest/gtest.h>

#include "startup/setup_hook_support.hpp"
#include "storage/storage_test_support.hpp"
#include "support/binary_runner.hpp"
#include "tools/approvals.hpp"

namespace {

TEST(SetupHookApprovalsTest, TheHookPlacesOneEmptyApprovalState) {
  auto dir = orvane::testing::unique_temp_dir("setup-approvals");
  {
    orvane::testing::DispatchHarness harness;
    harness.shell.data_dir = dir / "data";
    orvane::startup::testing::run_setup_hook_on(harness);
    auto approvals = harness.state.get<orvane::tools::PendingToolApprovals>();
    ASSERT_TRUE(approvals) << "placed before the start-up task";
    EXPECT_EQ(orvane::storage::testing::run_task(harness.runtime(), approvals->size()), 0u);

    auto answer = harness.call("tool_approve", {{"sessionId", "ui-action:x"}});
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->value, "未找到 session ui-action:x 的待审批通道");

    auto [sender, receiver] = orvane::tools::approval_channel();
    orvane::storage::testing::run_task(harness.runtime(), approvals->insert("ui-action:x", std::move(sender)));
    answer = harness.call("tool_reject", {{"sessionId", "ui-action:x"}, {"reason", "no"}});
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->ok) << answer->value.dump();
    auto got = orvane::storage::testing::run_task(harness.runtime(), receiver.receive());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->reason, "no");
    // Let the start-up task finish before the harness goes.
    EXPECT_TRUE(orvane::startup::testing::handed_over(harness));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

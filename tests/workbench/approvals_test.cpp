// The approval answers through the dispatcher against waiters the test
// registers in the shared tool-approval state: one that takes its answers,
// one that has dropped its receiving side.
#include "workbench/workbench_test_support.hpp"

#include "tools/approvals.hpp"

namespace orvane::testing {
namespace {

// Shares one approvals object between the test and the dispatcher: the tests insert waiters
// directly, answer them by command, and read the outcome from the receiver they kept.
class ToolApprovalTest : public WorkbenchTest {
 protected:
  void SetUp() override {
    WorkbenchTest::SetUp();
    // Commands look up waiters in the managed state, so this must happen before a test sends one.
    // The member is already built by then, through its initializer.
    harness.state.manage(approvals);
  }
  template <typename T>
  T run(runtime::Task<T> task) {
    return storage::testing::run_task(harness.runtime(), std::move(task));
  }
  // Registers a waiter under `key` and keeps its receiving side.
  tools::ApprovalReceiver wait_under(const std::string& key) {
    // The sender moves into the entry, so the receiver reports a closed channel once that entry is
    // dropped. The explicit move on return is needed because a structured binding is not moved
    // implicitly.
    auto [sender, receiver] = tools::approval_channel();
    storage::testing::run_task(harness.runtime(), approvals->insert(key, std::move(sender)));
    return std::move(receiver);
  }
  // An empty result means the channel closed without an answer.
  std::optional<tools::ApprovalResponse> take(const tools::ApprovalReceiver& receiver) {
    return run(receiver.receive());
  }

  std::shared_ptr<tools::PendingToolApprovals> approvals = std::make_shared<tools::PendingToolApprovals>();
};

TEST_F(ToolApprovalTest, AnswersReachTheWaiterAndLeaveTheEntry) {
  auto waiter = wait_under("ui-action:1");

  EXPECT_EQ(ok("tool_approve", {{"sessionId", "ui-action:1"}}), nullptr);
  auto approved = take(waiter);
  ASSERT_TRUE(approved.has_value());
  EXPECT_TRUE(approved->approved);
  EXPECT_FALSE(approved->reason.has_value());
  // Answering does not use up the entry, which is why the loop below can answer the same waiter
  // again and again.
  EXPECT_EQ(run(approvals->size()), 1u);

  struct Case {
    std::string command;
    ipc::Json extra;
    bool approved;
    std::optional<std::string> reason;
  };
  // A missing reason and a null one both arrive as no reason, while "" stays an empty string.
  // `tool_reject` implies the decision; `chat_approve_tool` takes it from "approved".
  const Case cases[] = {
      {"tool_reject", ipc::Json::object(), false, std::nullopt},
      {"tool_reject", {{"reason", nullptr}}, false, std::nullopt},
      {"tool_reject", {{"reason", ""}}, false, std::string()},
      {"tool_reject", {{"reason", "too risky"}}, false, std::string("too risky")},
      {"chat_approve_tool", {{"approved", true}, {"reason", "fine"}}, true, std::string("fine")},
      {"chat_approve_tool", {{"approved", false}}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.extra.dump());
    ipc::Json args = c.extra;
    args["sessionId"] = "ui-action:1";
    EXPECT_EQ(ok(c.command, args), nullptr);
    auto got = take(waiter);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->approved, c.approved);
    EXPECT_EQ(got->reason, c.reason);
  }
  EXPECT_EQ(run(approvals->size()), 1u);
  // Neither "approved" nor "sessionId" has a default: leaving one out is refused.
  expect_refused("chat_approve_tool", {{"sessionId", "ui-action:1"}});
  expect_refused("tool_approve", ipc::Json::object());
}

TEST_F(ToolApprovalTest, UnknownKeysAndGoneWaitersFailWithTheirTexts) {
  EXPECT_EQ(error_text("tool_approve", {{"sessionId", "k"}}), "未找到 session k 的待审批通道");
  auto waiter = wait_under("Key");
  // Keys are compared exactly, with no trimming or case folding.
  for (std::string near : {"key", " Key", "Key "})
    EXPECT_EQ(error_text("tool_reject", {{"sessionId", near}}), "未找到 session " + near + " 的待审批通道");

  {
    // The receiver dies at the end of this block while its sender stays in the entry. That gives
    // the "channel closed" error, distinct from the "not found" error for a key without an entry.
    auto gone = wait_under("gone");
  }
  EXPECT_EQ(error_text("tool_approve", {{"sessionId", "gone"}}), "审批通道已关闭——流式可能已结束");
  EXPECT_EQ(error_text("chat_approve_tool", {{"sessionId", "gone"}, {"approved", true}}),
            "审批通道已关闭——流式可能已结束");
  // The entry stays for its owner to remove.
  EXPECT_EQ(run(approvals->size()), 2u);
  // Once the owner removes the entry, the same command changes from the closed error to the
  // not-found one.
  run(approvals->remove("gone"));
  EXPECT_EQ(error_text("tool_approve", {{"sessionId", "gone"}}), "未找到 session gone 的待审批通道");
}

TEST_F(ToolApprovalTest, AReplacedEntryClosesTheOlderWaiter) {
  auto older = wait_under("k");
  auto newer = wait_under("k");
  // The second insert under "k" drops the first sender, so the older waiter ends with no answer
  // instead of waiting on.
  EXPECT_FALSE(take(older).has_value());
  EXPECT_EQ(ok("tool_approve", {{"sessionId", "k"}}), nullptr);
  EXPECT_TRUE(take(newer)->approved);
}

}  // namespace
}  // namespace orvane::testing

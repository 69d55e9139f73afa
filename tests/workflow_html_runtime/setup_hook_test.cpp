// The setup hook starts the HTML runtime before the start-up task and goes
// on without it when it cannot start.
#include <gtest/gtest.h>

#include <fstream>

#include "startup/setup_hook_support.hpp"
#include "support/binary_runner.hpp"
#include "support/log_capture.hpp"
#include "workflow_html_runtime/runtime_test_support.hpp"

namespace orvane::workflow_html_runtime::testing {
namespace {

// Runs the hook twice, each time with its own folder, port, log capture and harness, so that
// nothing of the normal start reaches the blocked one.
TEST(HtmlRuntimeSetupHookTest, TheHookStartsTheRuntimeOrWarnsAndGoesOn) {
  for (bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "token folder blocked" : "normal start");
    auto dir = orvane::testing::unique_temp_dir("setup-html-runtime");
    const orvane::testing::ReservedPort reserved;
    const auto port = reserved.port();
    orvane::testing::ScopedEnv env("ORVANE_WORKFLOW_HTML_RUNTIME_PORT", std::to_string(port));
    auto logs = orvane::testing::capture_logs();
    {
      // The inner scope ends the harness before the folder is removed, so nothing it owns is still
      // using the files.
      orvane::testing::DispatchHarness harness;
      harness.shell.data_dir = dir / "data";
      if (blocked) {
        fs::create_directories(dir / "data");
        // A plain file under the folder's name keeps the folder from being created. The token then
        // has no place to be stored, and the start fails.
        std::ofstream(dir / "data" / "workflow-html-runtime") << "a file where the folder goes";
      }
      orvane::startup::testing::run_setup_hook_on(harness);
      // Empty when the hook handed no runtime to the state, as it must be after a failed start.
      auto runtime = harness.state.get<WorkflowHtmlRuntimeState>();
      const auto started = logs->with_message("HTML 工作流 Runtime 已启动，workflow.html 可通过外部浏览器连接");
      const auto warned = logs->with_message("HTML 工作流 Runtime 启动失败，外部浏览器工作流暂不可用");
      if (!blocked) {
        ASSERT_TRUE(runtime);
        EXPECT_EQ(runtime->port(), port);
        EXPECT_EQ(started.size(), 1u);
        EXPECT_TRUE(warned.empty());
      } else {
        EXPECT_FALSE(runtime);
        EXPECT_TRUE(started.empty());
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].text("operation"), "desktop.startup.workflow_html_runtime");
        EXPECT_EQ(warned[0].text("source_kind"), "runtimeStartup");
        // The command still answers after the failed start, with a refusal.
        auto refused = harness.call("workflow_html_runtime_status");
        ASSERT_TRUE(refused);
        EXPECT_FALSE(refused->ok);
      }
      // The start-up task still runs; let it finish before the harness goes.
      EXPECT_TRUE(orvane::startup::testing::handed_over(harness));
    }
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace orvane::workflow_html_runtime::testing

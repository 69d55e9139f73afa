// Running a workflow on a folder through the dispatcher, with the real agent
// on the managed route and the loopback model: the folder checks, the one
// project and session per folder, the prompt, the binding's locale and the
// user's permission mode.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "agent_runtime/binding_test_support.hpp"
#include "fakes/fake_llm_provider.hpp"
#include "project_context/project_context_manager.hpp"

namespace orvane::agent_runtime {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

const json kRunUsage = {{"prompt_tokens", 3}, {"completion_tokens", 2}, {"total_tokens", 5}};

// Runs the command with the real agent against a scripted model. SetUp hands the dispatcher the
// storage, settings, provider service and project manager, sharing the instances that the tests
// inspect afterwards.
class WorkflowRunOnFilesTest : public testing::BindingTest {
 protected:
  void SetUp() override {
    BindingTest::SetUp();
    use_real_agent();
    harness.state.manage(f.providers.storage);
    harness.state.manage(f.providers.config);
    harness.state.manage(f.providers.service);
    harness.state.manage(projects);
    // The route a new session falls back to.
    ASSERT_TRUE(run(f.providers.service->set_default_route(llm::provider::ModelRoute::managed("orvane-model"))));
    cloud.on("POST", "/v1/chat/completions", fakes::FakeLlmProvider::chat_stream({"Do", "ne"}, {}, kRunUsage));
    // The space in the folder name carries over into the project name. The file inside also serves
    // as a path that exists but is not a folder.
    folder = dir_.path() / "work folder";
    fs::create_directories(folder);
    std::ofstream(folder / "input.txt") << "data";
  }

  std::string scalar(const std::string& sql) { return f.providers.scalar(sql); }

  ipc::Answer run_on(const std::string& workflow, const std::string& path) {
    return call("workflow_run_on_files", {{"workflowId", workflow}, {"folderPath", path}});
  }

  std::shared_ptr<project_context::ProjectContextManager> projects =
      std::make_shared<project_context::ProjectContextManager>();
  fs::path folder;
};

TEST_F(WorkflowRunOnFilesTest, FolderAndWorkflowAreCheckedBeforeAnythingIsWritten) {
  f.providers.exec("INSERT INTO workflows (id, name) VALUES ('wf', 'N')");
  struct Case {
    std::string workflow;
    std::string path;
    std::string message;
  };
  // A blank folder is refused as an argument before the command runs.
  auto blank = run_on("wf", " \t ");
  EXPECT_FALSE(blank.ok);
  // A refused argument answers with an object holding a code, while the command's own errors below
  // are plain text.
  EXPECT_EQ(blank.value["code"], "OVX-FILE-4003");
  // Each case has a single fault: an unknown workflow with a good folder, then a known workflow
  // with a path to a file. Either message can therefore only come from its own check.
  const std::vector<Case> cases = {
      {"x", folder.string(), "未找到 workflow: x"},
      {"wf", (folder / "input.txt").string(), "非法输入: 请选择一个本地项目文件夹"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto answer = run_on(c.workflow, c.path);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.message);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_projects"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_sessions"), "0");
  // The in-memory project list must stay empty too, not just the tables.
  EXPECT_EQ(projects->project_count(), 0u);
}

TEST_F(WorkflowRunOnFilesTest, TwoRunsOnOneFolderShareTheProjectAndTheSession) {
  f.providers.exec(
      "INSERT INTO workflows (id, name, current_draft_revision_id) VALUES ('wf', 'N', 'wf:v1')");
  auto settings = f.providers.config->get();
  // The mode is set before the first run, because the session's binding is expected to pick it up
  // from the settings.
  settings.agent_permission_mode = chat::ChatPermissionMode::AutoReview;
  ASSERT_TRUE(f.providers.run(f.providers.config->update(settings)).has_value());

  // The blanks around the path are trimmed, and the answer gives the canonical path. The second
  // run passes the same folder without blanks and must still reach the same project.
  auto first = run_on("wf", "  " + folder.string() + "  ");
  ASSERT_TRUE(first.ok) << first.value.dump();
  std::vector<std::string> keys;
  for (auto it = first.value.begin(); it != first.value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"workflowId", "projectId", "projectName", "projectPath", "sessionId",
                                            "executionId"}));
  const std::string session = first.value["sessionId"];
  EXPECT_EQ(first.value["workflowId"], "wf");
  EXPECT_EQ(first.value["projectName"], "work folder");
  EXPECT_EQ(first.value["projectPath"], fs::canonical(folder).string());
  // Waiting here lets the first execution finish before the rows are read and before the second
  // run uses the same session.
  wait_settled(first.value["executionId"]);

  // The title is "运行 " plus the workflow's name, and the revision is the workflow's current draft
  // pointer.
  EXPECT_EQ(scalar("SELECT title || ',' || adapter_kind || ',' || workflow_id || ',' || revision_id || ',' || "
                   "project_id || ',' || owner_user_id FROM chat_sessions WHERE id = '" + session + "'"),
            "运行 N,agent,wf,wf:v1," + first.value["projectId"].get<std::string>() + ",user-1");
  // The prompt opens with the workflow's name in brackets and is stored as a user message.
  EXPECT_EQ(scalar("SELECT content FROM chat_messages WHERE session_id = '" + session + "' AND role = 'user'"),
            "请在当前项目目录的真实文件上执行工作流「N」。\n像真实员工一样：先查看目录里的实际文件、理解这个工作流要做的事，"
            "然后把它完整地干通并产出结果。");
  auto binding = run(service()->require_binding(session));
  ASSERT_TRUE(binding) << binding.error().display();
  EXPECT_EQ(binding->response_locale, "zh-CN");
  EXPECT_EQ(binding->permission_mode, chat::ChatPermissionMode::AutoReview);

  auto second = run_on("wf", folder.string());
  ASSERT_TRUE(second.ok) << second.value.dump();
  EXPECT_EQ(second.value["sessionId"], session);
  EXPECT_EQ(second.value["projectId"], first.value["projectId"]);
  // Project and session are reused, but each run gets an execution of its own.
  EXPECT_NE(second.value["executionId"], first.value["executionId"]);
  wait_settled(second.value["executionId"]);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_projects"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_sessions"), "1");
}

}  // namespace
}  // namespace orvane::agent_runtime

// The workflow's chat sessions through the dispatcher: the newest active one
// or a new plain one, and where a conversation continues, per owner.
#include "workflow_designer/designer_test_support.hpp"

namespace orvane::testing {
namespace {

using WorkflowSessionsTest = WorkflowDesignerTest;

TEST_F(WorkflowSessionsTest, GetOrCreateReturnsTheNewestActiveSessionOfTheOwner) {
  const auto id = create("N");
  const auto made = ok("workflow_get_or_create_chat_session", {{"workflowId", id}, {"title", "T"}});
  ASSERT_TRUE(made.is_string());
  const std::string session = made;
  EXPECT_EQ(scalar("SELECT IFNULL(owner_user_id, 'none') || ',' || title || ',' || workflow_id || ',' || "
                   "revision_id || ',' || IFNULL(project_id, 'none') || ',' || status || ',' || adapter_kind "
                   "FROM chat_sessions WHERE id = '" + session + "'"),
            "none,T," + id + "," + id + ":v1,none,active,orvane");
  EXPECT_EQ(ok("workflow_get_or_create_chat_session", {{"workflowId", id}, {"title", "Other"}}), session);

  // A newer agent session of the workflow is the one returned; archived ones never are.
  sql("INSERT INTO chat_sessions (id, status, adapter_kind, workflow_id, updated_at) VALUES "
      "('agent', 'active', 'agent', '" + id + "', datetime('now', '+1 minute')), "
      "('archived', 'archived', 'chat', '" + id + "', datetime('now', '+2 minutes'))");
  EXPECT_EQ(ok("workflow_get_or_create_chat_session", {{"workflowId", id}, {"title", nullptr}}), "agent");

  // Signed in, the ownerless sessions are not seen: a new one is the account's.
  sign_in("user-1");
  const auto theirs = ok("workflow_get_or_create_chat_session", {{"workflowId", id}, {"title", nullptr}});
  EXPECT_EQ(scalar("SELECT owner_user_id || ',' || IFNULL(title, 'null') FROM chat_sessions WHERE id = '" +
                   theirs.get<std::string>() + "'"),
            "user-1,null");
  // Blank counts as signed out.
  sign_in("  ");
  EXPECT_EQ(ok("workflow_get_or_create_chat_session", {{"workflowId", id}, {"title", nullptr}}), "agent");

  // An unknown workflow, or an identifier no workflow can have, gets no session.
  const auto sessions = scalar("SELECT COUNT(*) FROM chat_sessions");
  EXPECT_EQ(error_text("workflow_get_or_create_chat_session", {{"workflowId", "nope"}, {"title", nullptr}}), "工作流不存在");
  expect_refused("workflow_get_or_create_chat_session",
                 {{"workflowId", std::string(10 * 1024 * 1024, 'w')}, {"title", nullptr}});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_sessions"), sessions);
}

TEST_F(WorkflowSessionsTest, ContinueSkipsWorkspaceFoldersThenFallsBackToTheOrigin) {
  EXPECT_EQ(ok("workflow_resolve_continue_session", {{"workflowId", "nope"}}), nullptr);
  sql("INSERT INTO chat_sessions (id, status) VALUES ('origin', 'active')");
  const auto id = create("N", {{"sourceChatSessionId", "origin"}});
  sql("INSERT INTO chat_projects (id, name, root_path) VALUES "
      "('ws', 'ws', '/data/workflow-workspaces/" + id + "'), ('real', 'Real', '/home/u/real')");
  sql("INSERT INTO chat_sessions (id, status, adapter_kind, project_id, workflow_id) VALUES "
      "('maintenance', 'active', 'agent', 'ws', '" + id + "')");

  auto origin = ordered("workflow_resolve_continue_session", {{"workflowId", id}});
  EXPECT_EQ(origin.dump(), R"({"workflowId":")" + id +
                               R"(","sessionId":"origin","projectId":null,"projectName":null,"projectPath":null})");

  sql("INSERT INTO chat_sessions (id, status, adapter_kind, project_id, workflow_id) VALUES "
      "('runner', 'active', 'agent', 'real', '" + id + "')");
  auto runner = ordered("workflow_resolve_continue_session", {{"workflowId", id}});
  EXPECT_EQ(runner.dump(), R"({"workflowId":")" + id +
                               R"(","sessionId":"runner","projectId":"real","projectName":"Real",)"
                               R"("projectPath":"/home/u/real"})");

  // Another account sees neither the agent session nor the origin.
  sign_in("user-2");
  EXPECT_EQ(ok("workflow_resolve_continue_session", {{"workflowId", id}}), nullptr);
  sign_in(std::nullopt);
  sql("UPDATE chat_sessions SET status = 'archived' WHERE id IN ('runner', 'origin')");
  EXPECT_EQ(ok("workflow_resolve_continue_session", {{"workflowId", id}}), nullptr);
}

}  // namespace
}  // namespace orvane::testing

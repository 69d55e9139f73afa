// Project sessions through the real dispatcher on a real database: prepare,
// claim, create, list and release, and the agent adapter's status.
#include <gtest/gtest.h>

#include <thread>

#include "agent_runtime/service.hpp"
#include "commands/project_context_test_support.hpp"
#include "tools/registry/default_tool_registry.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::ipc::Json;
using orvane::testing::ProjectTest;

// SQLite's datetime('now') has whole seconds: age tests start early in a second
// so the rows they write and the statement they check see the same one.
void wait_for_fresh_second() {
  using namespace std::chrono;
  // Goes on only in the first 300 milliseconds of a second, which leaves about 700 for the test.
  // At .250 it returns at once; at .850 it sleeps in steps of 20 until the next second has begun.
  while (duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() % 1000 > 300)
    std::this_thread::sleep_for(milliseconds(20));
}

// The tests take sessions through their statuses: prepare makes a "prepared" one, claim turns it
// into "claimed", and release deletes a claimed one that stayed empty. Claim and release answer
// true or false, and a session that does not qualify is a plain false, not a failed call, so the
// helpers insist on a successful answer.
class ProjectSessionTest : public ProjectTest {
 protected:
  std::string project_id(const std::string& name = "proj") { return add(folder(name))["id"]; }

  // A session of `project` with the given status, last updated `age` seconds ago.
  void project_session(const std::string& id, const std::string& project, const std::string& status, int age,
                       const std::string& owner = "") {
    // The age goes in as an SQL expression that the database evaluates itself, so it is measured
    // by the same clock as the statements under test. The project is set in a second statement
    // that leaves updated_at alone.
    session(id, owner, "datetime('now', '-" + std::to_string(age) + " seconds')", status);
    sql("UPDATE chat_sessions SET project_id = " + (project.empty() ? "NULL" : "'" + project + "'") + " WHERE id = '" +
        id + "'");
  }
  std::string status_of(const std::string& id) {
    // The inner select yields NULL when there is no row, so a deleted session reads as "gone" and
    // cannot be mistaken for a status.
    return scalar("SELECT IFNULL((SELECT status FROM chat_sessions WHERE id = '" + id + "'), 'gone')");
  }
  Json claim(const std::string& id) { return ok_json(call("chat_claim_prepared_session", {{"sessionId", id}})); }
  Json release(const std::string& id) {
    return ok_json(call("chat_release_failed_claimed_session", {{"sessionId", id}}));
  }
};

TEST_F(ProjectSessionTest, PrepareAnswersTheSessionAndItsProjectInStatusPrepared) {
  std::string p = project_id();
  auto lease = ok_json(call("chat_prepare_project_session", {{"projectId", p}}));
  std::string id = lease["sessionId"];
  EXPECT_EQ(lease["project"]["id"], p);
  EXPECT_EQ(status_of(id), "prepared");
  // Joining with NULL gives NULL in SQL, so this also shows that both columns are set.
  EXPECT_EQ(scalar("SELECT adapter_kind || project_id FROM chat_sessions"), "agent" + p);
  EXPECT_EQ(refusal(call("chat_prepare_project_session", {{"projectId", "nothing"}})), "非法输入: 项目不存在");
  EXPECT_TRUE(claim(" " + id + "\t").get<bool>()) << "a padded id is the bare id";
  EXPECT_EQ(status_of(id), "claimed");
}

TEST_F(ProjectSessionTest, ClaimsOnlyAFreshPreparedSessionOfTheOwnerInAnActiveProject) {
  std::string p = project_id();
  // The ages below sit one second apart at the limit. If the clock ticked between writing "fresh"
  // and claiming it, 1799 would become 1800 and the claim would be refused.
  wait_for_fresh_second();
  // A prepared session can be claimed for less than 30 minutes: 1799 seconds is still in time,
  // 1800 is too late.
  project_session("fresh", p, "prepared", 1799);
  project_session("old", p, "prepared", 1800);
  project_session("active", p, "active", 0);
  project_session("no-project", "", "prepared", 0);
  EXPECT_TRUE(claim("fresh").get<bool>());
  EXPECT_FALSE(claim("old").get<bool>());
  EXPECT_EQ(status_of("old"), "prepared");
  // The first claim changed the status, so a session can be claimed only once.
  EXPECT_FALSE(claim("fresh").get<bool>()) << "already claimed";
  EXPECT_FALSE(claim("active").get<bool>());
  EXPECT_FALSE(claim("no-project").get<bool>());
  EXPECT_FALSE(claim("").get<bool>());

  // The row has no owner; it is signing in as U that makes it somebody else's.
  project_session("other-user", p, "prepared", 0);
  sign_in_as("U");
  EXPECT_FALSE(claim("other-user").get<bool>());
  sign_out();
  // Fresh, prepared and without an owner like the caller, so the status of its project is the only
  // reason left to refuse it.
  project_session("deleted-project", p, "prepared", 0);
  sql("UPDATE chat_projects SET status = 'deleted'");
  EXPECT_FALSE(claim("deleted-project").get<bool>());
  EXPECT_EQ(status_of("deleted-project"), "prepared");
}

TEST_F(ProjectSessionTest, ReleaseDeletesOnlyEmptyClaimedSessionsAndOnlyTheirOwnWorkspace) {
  std::string user_project = project_id("user");
  // A session's own workspace is the folder under "workspaces" that bears its id, so the ids here
  // serve as folder names too.
  const std::string own_id = "0a1b2c3d-4e5f-4a6b-8c7d-0123456789ab";
  const std::string shared_id = "1a1b2c3d-4e5f-4a6b-8c7d-0123456789ab";
  auto own_folder = workspaces() / own_id;
  auto shared_folder = workspaces() / shared_id;
  fs::create_directories(own_folder);
  fs::create_directories(shared_folder);
  project_row("own-ws", "", "会话工作区", own_folder.string());
  project_row("shared-ws", "", "会话工作区", shared_folder.string());
  project_session(own_id, "own-ws", "claimed", 0);
  project_session(shared_id, "shared-ws", "claimed", 0);
  // Keeps "shared-ws" in use after the session that its folder is named after has been released.
  project_session("sibling", "shared-ws", "active", 0);
  project_session("talked", "shared-ws", "claimed", 0);
  // One message is enough to make the session not empty, so release has to leave it.
  message("m1", "talked", "user", "hi");
  project_session("in-user-project", user_project, "claimed", 0);
  project_session("prepared", user_project, "prepared", 0);

  EXPECT_FALSE(release("talked").get<bool>());
  EXPECT_EQ(status_of("talked"), "claimed");
  EXPECT_FALSE(release("prepared").get<bool>());
  EXPECT_EQ(status_of("prepared"), "prepared");

  // The session goes, but its project was added by the user, so the project and its folder stay.
  EXPECT_TRUE(release(" in-user-project ").get<bool>());
  EXPECT_EQ(scalar("SELECT status FROM chat_projects WHERE id = '" + user_project + "'"), "active");
  EXPECT_TRUE(fs::exists(folder("user")));

  // The folder bears this session's id, yet other sessions still belong to the project, so only
  // the session row is deleted.
  EXPECT_TRUE(release(shared_id).get<bool>());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_projects WHERE id = 'shared-ws'"), "1");
  EXPECT_TRUE(fs::exists(shared_folder));

  // The last session of its project, with a folder named by its id: here the project row and the
  // folder go as well.
  EXPECT_TRUE(release(own_id).get<bool>());
  EXPECT_EQ(status_of(own_id), "gone");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_projects WHERE id = 'own-ws'"), "0");
  EXPECT_FALSE(fs::exists(own_folder));
  EXPECT_TRUE(fs::exists(shared_folder));
}

TEST_F(ProjectSessionTest, ReleaseNeverRemovesAFolderReachedThroughALinkOrNotNamedBySession) {
  // Session folders that are links, and "workspace" projects that are not
  // one real session folder: the rows go as usual, the files stay.
  const std::string linked_id = "2a1b2c3d-4e5f-4a6b-8c7d-0123456789ab";
  fs::create_directories(workspaces());
  auto target = folder("precious");
  write_text(target / "keep.txt", "k");
  // The link is named by the session id and lies directly under "workspaces", so its name and
  // place look right. Only noticing that it is a link keeps "precious" from being emptied.
  fs::create_directory_symlink(target, workspaces() / linked_id);
  project_row("linked-ws", "", "会话工作区", (workspaces() / linked_id).string());
  project_session(linked_id, "linked-ws", "claimed", 0);
  // The root is the "workspaces" folder itself; removing it with the session would take every
  // other session's files along.
  project_row("root-ws", "", "会话工作区", workspaces().string());
  project_session("plain-id", "root-ws", "claimed", 0);
  write_text(workspaces() / "other.txt", "o");

  EXPECT_TRUE(release(linked_id).get<bool>());
  EXPECT_TRUE(fs::exists(target / "keep.txt"));
  EXPECT_TRUE(release("plain-id").get<bool>());
  EXPECT_TRUE(fs::exists(workspaces() / "other.txt"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_projects WHERE id = 'root-ws'"), "1");
}

TEST_F(ProjectSessionTest, CreateChecksTheProjectBeforeTheAdapterKind) {
  std::string p = project_id();
  struct Case {
    Json args;
    std::string refusal;  // empty: created
  };
  // The third case has both a missing project and a wrong adapter, and the message about the
  // project wins. The adapter must match exactly, with neither case nor spaces forgiven, and is
  // "agent" when left out.
  const Case cases[] = {
      {{{"projectId", p}, {"adapterKind", "Agent"}}, "非法输入: 未知项目会话适配器"},
      {{{"projectId", p}, {"adapterKind", " agent"}}, "非法输入: 未知项目会话适配器"},
      {{{"projectId", "nothing"}, {"adapterKind", "Agent"}}, "非法输入: 项目不存在"},
      {{{"projectId", p}}, ""},
      {{{"projectId", p}, {"adapterKind", "agent"}, {"title", "  t  "}}, ""},
  };
  for (const auto& c : cases) {
    auto answer = call("chat_create_project_session", c.args);
    if (!c.refusal.empty()) {
      EXPECT_EQ(refusal(answer), c.refusal) << c.args.dump();
      continue;
    }
    std::string id = ok_json(answer).get<std::string>();
    // Four columns in one string, with "-" for a missing title. The title keeps its spaces: "  t
    // " is stored as given, unlike a project's name, which is trimmed.
    EXPECT_EQ(scalar("SELECT status || adapter_kind || project_id || IFNULL(title, '-') FROM chat_sessions WHERE id = '" +
                     id + "'"),
              "activeagent" + p + (c.args.contains("title") ? "  t  " : "-"));
  }
}

TEST_F(ProjectSessionTest, ListAnswersTheHundredMostRecentlyUpdatedActiveSessions) {
  std::string p = project_id();
  std::string values;
  for (int i = 0; i < 150; ++i) {
    if (i) values += ",";
    // Session number i was updated i minutes ago, so s0 is the newest and s99 the hundredth.
    values += "('s" + std::to_string(i) + "', datetime('now', '-" + std::to_string(i) + " minutes'), 'agent', '" + p + "')";
  }
  sql("INSERT INTO chat_sessions (id, updated_at, adapter_kind, project_id) VALUES " + values);
  // As new as s0, so if the status were not checked it would take a place in the list and push s99
  // out.
  project_session("prepared", p, "prepared", 0);
  auto listed = ok_json(call("chat_list_project_sessions", {{"projectId", p}}));
  ASSERT_EQ(listed.size(), 100u);
  EXPECT_EQ(listed.front()["id"], "s0");
  EXPECT_EQ(listed.back()["id"], "s99");
  EXPECT_EQ(listed.front()["project_name"], "proj");
  // An unknown project gives an empty list here, where prepare and create refuse it.
  EXPECT_TRUE(ok_json(call("chat_list_project_sessions", {{"projectId", "nothing"}})).empty());
}

TEST_F(ProjectSessionTest, AdapterStatusFollowsTheRuntimePhase) {
  auto service = orvane::agent_runtime::service::AgentRuntimeService::create(
      {harness.runtime(), harness.shell}, engine, nullptr, cfg, orvane::tools::registry::DefaultToolRegistry::create());
  // The command finds the service in the application state, so the phases set on it below show in
  // the answers.
  harness.state.manage(service);
  std::string p = project_id();
  const std::string not_ready = R"([{"adapter":"agent","available":false,"reason":"Orvane Agent Runtime 尚未就绪"}])";
  struct Case {
    std::string phase, answer;
  };
  const Case cases[] = {
      {"ready", R"([{"adapter":"agent","available":true,"reason":null}])"},
      {"preparing", not_ready},
      {"error", not_ready},
  };
  for (const auto& c : cases) {
    run(service->set_readiness(c.phase, std::nullopt));
    auto answer = call("chat_project_adapter_status", {{"projectId", p}});
    EXPECT_TRUE(answer.ok);
    // Compared as text, so the order of the members counts as well. "preparing" and "error" must
    // give the same answer.
    EXPECT_EQ(answer.value.dump(), c.answer) << c.phase;
  }
  EXPECT_EQ(refusal(call("chat_project_adapter_status", {{"projectId", "nothing"}})), "非法输入: 项目不存在");
}

}  // namespace

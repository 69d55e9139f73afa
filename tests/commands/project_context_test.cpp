// The local project commands through the real dispatcher on a real database
// and real folders: add, list, rename and delete, with the path gate.
#include <gtest/gtest.h>

#include "commands/project_context_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::ipc::Json;
using orvane::testing::ProjectTest;

// Each test drives a command through the dispatcher and then checks both things the command
// touches: the rows in the database and the gate. The base fixture places its own `gate` object in
// the application state, so the tests ask the same gate that the commands change.
class ProjectCommandsTest : public ProjectTest {
 protected:
  // Keeps the order of the answer, so tests can check sorting with it. It is not a pure read:
  // listing also puts the roots of the listed projects into the gate.
  std::vector<std::string> listed_names() {
    std::vector<std::string> names;
    for (const auto& p : ok_json(call("project_context_list_projects"))) names.push_back(p["name"]);
    return names;
  }
  bool gate_allows(const fs::path& path) { return gate->authorize_path(path).has_value(); }
  // The project of the folder "proj" with the session "s" in it; its id.
  std::string project_with_session() {
    // The update has no WHERE and attaches every session in the table, so call this while "s" is
    // the only one.
    std::string id = add(folder("proj"))["id"];
    session("s", "");
    sql("UPDATE chat_sessions SET project_id = '" + id + "'");
    return id;
  }
};

TEST_F(ProjectCommandsTest, AddingTwiceGivesOneProjectFirstInTheListAndOneRoot) {
  auto other = add(folder("other"));
  auto first = add(folder("proj"));
  // Ages both rows, so that the second add of "proj" is strictly newer. Without this, all adds
  // could fall in the same second, and the tie would go by name, with "other" first.
  sql("UPDATE chat_projects SET last_opened_at = '2000-01-01 00:00:00'");
  // Another spelling of the same folder: the equal id shows that the path is resolved before the
  // stored project is looked up.
  auto again = add(folder("proj") / ".." / "proj");
  EXPECT_EQ(again["id"], first["id"]);
  EXPECT_EQ(again["name"], "proj");
  EXPECT_EQ(again["root_path"], folder("proj").string());
  EXPECT_EQ(gate->project_count(), 2u);
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"proj", "other"}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_projects"), "2");
  // The parsed answer yields its keys alphabetically, so this checks which members there are.
  // Their order is checked on the raw answer value below.
  std::vector<std::string> keys;
  for (const auto& item : again.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "id", "last_opened_at", "name", "root_path", "updated_at"}));
  EXPECT_EQ(call("project_context_add_project", {{"path", folder("proj").string()}}).value.begin().key(), "id")
      << "the answer keeps the record's member order";
}

TEST_F(ProjectCommandsTest, AddRefusesWhatIsNotAnExistingFolder) {
  write_text(folder("f") / "file.txt", "x");
  struct Case {
    fs::path path;
    std::string code, source_kind;
  };
  // The missing path is joined by hand, because folder() would create it.
  const Case cases[] = {
      {folder("f") / "file.txt", "OVX-FILE-4003", "validation"},
      {folder("f") / "missing", "OVX-FILE-4002", "io"},
  };
  for (const auto& c : cases) {
    auto answer = call("project_context_add_project", {{"path", c.path.string()}});
    EXPECT_EQ(fault_code(answer), c.code) << c.path;
    EXPECT_EQ(events->last_fault()["source_kind"], c.source_kind);
    EXPECT_EQ(events->last_fault()["operation"], "project_context.add_project.file");
  }
  // A refused path leaves neither a root in the gate nor a row in the table.
  EXPECT_EQ(gate->project_count(), 0u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_projects"), "0");
}

TEST_F(ProjectCommandsTest, AFailedStoreTakesTheFolderOutOfTheGateAgain) {
  add(folder("kept"));
  // Lets the folder check pass and makes only the database write fail. "kept" is added first,
  // since the trigger would refuse it too.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON chat_projects BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto answer = call("project_context_add_project", {{"path", folder("new").string()}});
  EXPECT_EQ(fault_code(answer), "OVX-STORAGE-4103");
  EXPECT_EQ(events->last_fault()["source_kind"], "storage");
  EXPECT_EQ(events->last_fault()["operation"], "project_context.add_project.storage");
  EXPECT_FALSE(gate_allows(folder("new")));
  // A folder the gate already held for a stored project stays in it.
  sql("DROP TRIGGER refuse");
  // Adding a stored folder again updates its row, so now the update is made to fail. Undoing the
  // add must tell a root this call brought in from one that was there before.
  sql("CREATE TRIGGER refuse BEFORE UPDATE ON chat_projects BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(fault_code(call("project_context_add_project", {{"path", folder("kept").string()}})), "OVX-STORAGE-4103");
  EXPECT_TRUE(gate_allows(folder("kept")));
}

TEST_F(ProjectCommandsTest, RenameTrimsAndRefusesABlankName) {
  auto p = add(folder("proj"));
  std::string id = p["id"];
  EXPECT_EQ(fault_code(call("project_context_rename_project", {{"projectId", id}, {"name", "   "}})), "OVX-STORAGE-4103");
  // The code is the same as for a failing database, so the source kind is what tells a refused
  // input ("invalidInput") from a failed write ("storage").
  EXPECT_EQ(events->last_fault()["source_kind"], "invalidInput");
  EXPECT_EQ(events->last_fault()["operation"], "project_context.rename");
  EXPECT_EQ(scalar("SELECT name FROM chat_projects"), "proj");
  auto renamed = call("project_context_rename_project", {{"projectId", id}, {"name", "  x  "}});
  EXPECT_TRUE(renamed.ok && renamed.value.is_null()) << renamed.value.dump();
  EXPECT_EQ(scalar("SELECT name FROM chat_projects"), "x");
}

TEST_F(ProjectCommandsTest, RenamingOrDeletingAMissingProjectFailsAndChangesNothing) {
  add(folder("proj"));
  session("s", "");
  // One string of several columns, so that a single comparison notices a change in any of them.
  // The project and the session exist so that a statement that ignored the id would have rows to
  // hit.
  const auto before = scalar("SELECT name || status || updated_at FROM chat_projects");
  const auto sessions = scalar("SELECT updated_at FROM chat_sessions");
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"project_context_rename_project", {{"projectId", "nothing"}, {"name", "y"}}},
           {"project_context_delete_project", {{"projectId", "nothing"}}},
       }) {
    SCOPED_TRACE(command);
    EXPECT_EQ(fault_code(call(command, args)), "OVX-STORAGE-4103");
    EXPECT_EQ(events->last_fault()["source_kind"], "invalidInput");
  }
  EXPECT_EQ(scalar("SELECT name || status || updated_at FROM chat_projects"), before);
  EXPECT_EQ(scalar("SELECT updated_at FROM chat_sessions"), sessions);
}

TEST_F(ProjectCommandsTest, ProjectsBelongToTheOwnerTheyWereAddedBy) {
  add(folder("local"));
  sign_in_as("U");
  EXPECT_TRUE(listed_names().empty());
  add(folder("mine"));
  add(folder("local"));  // the same folder is a project of its own for this owner
  // Stable whether or not both adds fall in the same second: "local" was added later, and it also
  // comes first by name.
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"local", "mine"}));
  sign_in_as("   ");  // blank: nobody
  // A user id of only spaces counts as signed out, so the project without an owner is listed
  // again.
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"local"}));
  sign_out();
  // Adding "local" as U made a second row and did not take over the one without an owner.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_projects WHERE owner_user_id IS NULL"), "1");
}

TEST_F(ProjectCommandsTest, StoredDatabaseTimesReadBackAsUtc) {
  project_row("p", "", "p", folder("p").string());
  // The database text has no zone. It must come back with the same clock time marked as UTC,
  // 03:04:05 as 03:04:05Z, whatever the zone of the machine. A NULL time stays null.
  sql("UPDATE chat_projects SET created_at = '2025-01-02 03:04:05', updated_at = '2025-01-02 03:04:05', "
      "last_opened_at = NULL");
  auto listed = ok_json(call("project_context_list_projects"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["created_at"], "2025-01-02T03:04:05Z");
  EXPECT_EQ(listed[0]["updated_at"], "2025-01-02T03:04:05Z");
  EXPECT_TRUE(listed[0]["last_opened_at"].is_null());
}

TEST_F(ProjectCommandsTest, ListLeavesOutSessionWorkspacesAndRefillsTheGateAfterARestart) {
  auto session_folder = workspaces() / "4b0c2a3e-0f5e-4c1b-9d7e-2a1b3c4d5e6f";
  fs::create_directories(session_folder);
  // This row and the next have the same name and differ in their root, so the name alone cannot
  // decide: only the one under "workspaces" is left out.
  project_row("ws", "", "会话工作区", session_folder.string());
  project_row("named-elsewhere", "", "会话工作区", folder("elsewhere").string());
  // Joined by hand so that the folder never exists; the project is listed all the same.
  project_row("gone", "", "gone", (folders.path() / "gone").string());
  project_row("user", "", "user", folder("user").string());
  fs::create_directories(folder("user") / "src");

  // The rows were written straight to the database, so no command has given the gate their roots
  // yet. This stands for a restart.
  EXPECT_FALSE(gate_allows(folder("user") / "src")) << "a fresh process starts with an empty gate";
  auto names = listed_names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"gone", "user", "会话工作区"}));
  // Holding a root also allows the folders below it.
  EXPECT_TRUE(gate_allows(folder("user") / "src"));
  EXPECT_TRUE(gate_allows(folder("elsewhere")));
}

TEST_F(ProjectCommandsTest, ListHoldsTheHundredNewestByLastOpenedThenName) {
  std::string values;
  for (int i = 0; i < 101; ++i) {
    // The ages in minutes run from 200 for p000 down to 102 for p098, then 1 for both p099 and
    // p100.
    if (i) values += ",";
    // p000 is the oldest; p100 and p099 share a time, so the name decides.
    int age = i >= 99 ? 1 : 200 - i;
    char name[8];
    std::snprintf(name, sizeof name, "p%03d", i);
    // The last opened time is NULL, so the list has to fall back on another time of the row.
    // Created and updated are equal, so either gives the same order.
    values += "('" + std::string(name) + "', NULL, '" + name + "', '/r/" + name + "', 'active', datetime('now', '-" +
              std::to_string(age) + " minutes'), datetime('now', '-" + std::to_string(age) + " minutes'), NULL)";
  }
  sql("INSERT INTO chat_projects (id, owner_user_id, name, root_path, status, created_at, updated_at, last_opened_at) "
      "VALUES " + values);
  sql("UPDATE chat_projects SET last_opened_at = datetime('now') WHERE id = 'p050'");
  auto names = listed_names();
  ASSERT_EQ(names.size(), 100u);
  EXPECT_EQ(names[0], "p050");
  EXPECT_EQ(names[1], "p099");
  EXPECT_EQ(names[2], "p100");
  EXPECT_EQ(names[3], "p098");
  // 101 rows against a limit of 100: p050 has moved to the front, and p000, the oldest, is the one
  // cut off.
  EXPECT_EQ(names.back(), "p001");
}

TEST_F(ProjectCommandsTest, DeleteDetachesSessionsAndForgetsTheRootUnlessAnotherProjectHoldsIt) {
  std::string id = project_with_session();
  sign_in_as("U");
  // Now two projects of different owners share one root.
  add(folder("proj"));
  sign_out();

  EXPECT_TRUE(call("project_context_delete_project", {{"projectId", id}}).ok);
  // The session row survives the delete and only loses its project.
  EXPECT_EQ(scalar("SELECT IFNULL(project_id, 'none') FROM chat_sessions WHERE id = 's'"), "none");
  EXPECT_TRUE(listed_names().empty());
  EXPECT_TRUE(gate_allows(folder("proj"))) << "the other owner's project still holds the root";

  sign_in_as("U");
  // Listing as U also puts the root into the gate again, so the delete that follows has to take it
  // out.
  std::string theirs = ok_json(call("project_context_list_projects"))[0]["id"];
  EXPECT_TRUE(call("project_context_delete_project", {{"projectId", theirs}}).ok);
  EXPECT_FALSE(gate_allows(folder("proj")));
}

TEST_F(ProjectCommandsTest, AddingADeletedFolderAgainReactivatesItsRow) {
  auto p = add(folder("proj"));
  std::string id = p["id"];
  // The new name tells the old row from a fresh one, which would be named "proj" after its folder.
  ASSERT_TRUE(call("project_context_rename_project", {{"projectId", id}, {"name", "renamed"}}).ok);
  ASSERT_TRUE(call("project_context_delete_project", {{"projectId", id}}).ok);
  auto again = add(folder("proj"));
  EXPECT_EQ(again["id"], id);
  EXPECT_EQ(again["name"], "renamed");
  EXPECT_EQ(scalar("SELECT status FROM chat_projects"), "active");
  EXPECT_TRUE(gate_allows(folder("proj")));
}

TEST_F(ProjectCommandsTest, AFailedDeleteLeavesSessionsAttached) {
  std::string id = project_with_session();
  // Deleting a project only changes its status, so refusing that one column makes the delete fail.
  // The session must then still be attached: both changes happen or neither does.
  sql("CREATE TRIGGER refuse BEFORE UPDATE OF status ON chat_projects BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(fault_code(call("project_context_delete_project", {{"projectId", id}})), "OVX-STORAGE-4103");
  EXPECT_EQ(events->last_fault()["operation"], "project_context.delete");
  EXPECT_EQ(scalar("SELECT project_id FROM chat_sessions WHERE id = 's'"), id);
  EXPECT_EQ(scalar("SELECT status FROM chat_projects"), "active");
  EXPECT_TRUE(gate_allows(folder("proj")));
}

}  // namespace

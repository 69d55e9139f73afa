// Session workspaces through the real dispatcher: leases with their marker
// files, claiming them into sessions, the sweeps that run at each lease
// preparation, and attaching a workspace to an existing session.
#include <gtest/gtest.h>

#include <regex>

#include "commands/project_context_test_support.hpp"
#include "util/time.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::ipc::Json;
using orvane::testing::ProjectTest;

// Makes leases and sessions through the chat commands, or forges them as folders, marker files and
// table rows, and then checks both the disk and the tables. A lease is a folder under workspaces()
// named by its id, holding a marker with an expiry and no session row. Claiming it removes the
// marker and creates the session. Each preparation also sweeps old leases and stale sessions, so
// the sweep tests first lay out their cases and then call prepare() as the trigger.
class SessionWorkspaceTest : public ProjectTest {
 protected:
  Json prepare() { return ok_json(call("chat_prepare_session_lease")); }
  // Without a title the argument is sent as an explicit null and not left out.
  orvane::ipc::Answer claim(const std::string& lease, Json title = nullptr) {
    return call("chat_claim_session_lease", {{"leaseId", lease}, {"title", title}});
  }
  fs::path marker(const fs::path& folder) { return folder / ".orvane-session-lease.json"; }

  // A lease folder as an earlier preparation would have left it.
  fs::path lease_folder(const std::string& id, const std::optional<std::string>& marker_text) {
    // Only the disk is touched and no row is written, so a claim or sweep sees an unclaimed lease.
    // With nullopt the folder has no marker at all, while an empty or broken text still creates
    // the file.
    auto folder = workspaces() / id;
    fs::create_directories(folder);
    if (marker_text) write_text(marker(folder), *marker_text);
    return folder;
  }
  // A negative duration gives a marker that has already run out. It holds just the two members
  // that claim and sweep depend on in these tests; a real marker also has created_at and version.
  static std::string marker_expiring(const std::string& id, std::chrono::system_clock::duration from_now) {
    return Json{{"lease_id", id},
                {"expires_at", orvane::util::to_rfc3339_offset(std::chrono::system_clock::now() + from_now)}}
        .dump();
  }
  std::string status_of(const std::string& id) {
    // The inner SELECT gives NULL when no row matches, which IFNULL turns into 'gone', so a
    // deleted session and a live one can be checked with the same call.
    return scalar("SELECT IFNULL((SELECT status FROM chat_sessions WHERE id = '" + id + "'), 'gone')");
  }
};

// Well-formed UUIDs, which the claim and the sweep insist on. They differ in the first digit only,
// so a failure message still tells them apart.
const std::string kIdA = "5a1b2c3d-4e5f-4a6b-8c7d-0123456789ab";
const std::string kIdB = "6a1b2c3d-4e5f-4a6b-8c7d-0123456789ab";
const std::string kIdC = "7a1b2c3d-4e5f-4a6b-8c7d-0123456789ab";
const std::string kIdD = "8a1b2c3d-4e5f-4a6b-8c7d-0123456789ab";
const std::string kIdE = "9a1b2c3d-4e5f-4a6b-8c7d-0123456789ab";

TEST_F(SessionWorkspaceTest, PreparedLeaseHasItsFolderReadmeAndMarker) {
  auto lease = prepare();
  std::string id = lease["leaseId"];
  fs::path folder = lease["workspacePath"].get<std::string>();
  EXPECT_EQ(folder, workspaces() / id);
  EXPECT_EQ(read_text(folder / "README.md"),
            "# Orvane 会话工作区\n\n本目录由 Orvane 为 chat 会话自动创建，它像真实员工一样在此目录中执行任务。\n\n会话 ID: `" + id +
                "`\n");
  std::string text = read_text(marker(folder));
  EXPECT_NE(text.back(), '\n');
  auto doc = Json::parse(text);
  // The parsed document sorts its keys, so dumping it again and comparing the text proves the
  // order and the indentation in the file itself. The key list below could not show that, being
  // read from the sorted copy.
  EXPECT_EQ(text, doc.dump(2)) << "two-space indentation, sorted keys";
  std::vector<std::string> keys;
  for (const auto& item : doc.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "expires_at", "lease_id", "version"}));
  EXPECT_EQ(doc["lease_id"], id);
  EXPECT_EQ(doc["version"], "orvane.session_lease.v1");
  EXPECT_EQ(lease["expiresAt"], doc["expires_at"]);
  std::regex offset(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00$)");
  EXPECT_TRUE(std::regex_match(doc["created_at"].get<std::string>(), offset)) << doc["created_at"];
  EXPECT_TRUE(std::regex_match(doc["expires_at"].get<std::string>(), offset)) << doc["expires_at"];
  auto lifetime = *orvane::util::parse_rfc3339(doc["expires_at"].get<std::string>()) -
                  *orvane::util::parse_rfc3339(doc["created_at"].get<std::string>());
  // The lifetime is 30 minutes, with less than a second of slack and only downwards: 1799.5
  // seconds would pass, 1800.5 would not.
  EXPECT_LE(lifetime, std::chrono::seconds(1800));
  EXPECT_GT(lifetime, std::chrono::milliseconds(1799000));
  // The two entries are README.md and the marker.
  std::size_t entries = std::distance(fs::directory_iterator(folder), fs::directory_iterator());
  EXPECT_EQ(entries, 2u) << "no temporary file is left";
  EXPECT_EQ(status_of(id), "gone") << "a lease has no session yet";
}

TEST_F(SessionWorkspaceTest, LeaseAndClaimAnswersKeepTheirMemberOrder) {
  // Uses the raw answer instead of prepare(), because the expected order is not alphabetical and
  // would be lost in a Json value that sorts its keys.
  auto lease = call("chat_prepare_session_lease");
  ASSERT_TRUE(lease.ok) << lease.value.dump();
  std::vector<std::string> keys;
  for (auto it = lease.value.begin(); it != lease.value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"leaseId", "workspacePath", "expiresAt"}));

  auto claimed = claim(lease.value["leaseId"].get<std::string>());
  ASSERT_TRUE(claimed.ok) << claimed.value.dump();
  keys.clear();
  for (auto it = claimed.value.begin(); it != claimed.value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"sessionId", "project"}));
  EXPECT_EQ(claimed.value["project"]["name"], "会话工作区");
}

TEST_F(SessionWorkspaceTest, ClaimTurnsALeaseIntoAnActiveSessionOnce) {
  // One round asks with the id in capitals and a title, the other with the hyphens removed and no
  // title. Both spellings must lead to the same folder and come back as the id in its usual form.
  for (bool upper : {true, false}) {
    std::string id = prepare()["leaseId"];
    std::string asked = id;
    if (upper) {
      for (auto& c : asked) c = static_cast<char>(std::toupper(c));
    } else {
      std::erase(asked, '-');
    }
    auto claimed = ok_json(claim(asked, upper ? Json("t") : Json(nullptr)));
    EXPECT_EQ(claimed["sessionId"], id);
    EXPECT_EQ(claimed["project"]["name"], "会话工作区");
    EXPECT_EQ(claimed["project"]["root_path"], (workspaces() / id).string());
    EXPECT_EQ(status_of(id), "active");
    // Adapter kind and title are joined, so the title t gives "agentt" and a NULL title, shown as
    // a dash, gives "agent-".
    EXPECT_EQ(scalar("SELECT adapter_kind || IFNULL(title, '-') FROM chat_sessions WHERE id = '" + id + "'"),
              upper ? "agentt" : "agent-");
    EXPECT_FALSE(fs::exists(marker(workspaces() / id)));
    // The file notes.md does not exist, so the gate's yes has to come from the folder having been
    // admitted by the claim.
    EXPECT_TRUE(gate->authorize_path(workspaces() / id / "notes.md")) << "the folder is admitted to the gate";
    // The claim removed the marker, so a second one finds no lease even though the folder is still
    // there.
    EXPECT_EQ(refusal(claim(id)), "会话 lease 不存在或已过期");
  }
  EXPECT_TRUE(ok_json(call("project_context_list_projects")).empty()) << "session workspaces are not listed";
}

TEST_F(SessionWorkspaceTest, ClaimRefusesBadExpiredAndForeignLeases) {
  lease_folder(kIdA, marker_expiring(kIdA, -std::chrono::seconds(1)));
  lease_folder(kIdB, "not json");
  lease_folder(kIdC, marker_expiring(kIdA, std::chrono::minutes(5)));
  lease_folder(kIdD, Json{{"lease_id", kIdD}, {"expires_at", "tomorrow"}}.dump());
  struct Case {
    std::string lease, refusal;
  };
  // The order of the rows matters for kIdA: the first claim finds it expired and removes its
  // folder, so the second finds nothing. A leading space is refused and not trimmed. The marker
  // under kIdC names another lease, and the one under kIdD has an expiry that does not parse,
  // which counts as damage and not as expiry.
  const Case cases[] = {
      {"x", "无效会话 lease"},
      {" " + kIdA, "无效会话 lease"},
      {kIdA, "会话 lease 已过期"},
      {kIdA, "会话 lease 不存在或已过期"},
      {kIdB, "会话 lease 已损坏"},
      {kIdC, "会话 lease 不匹配"},
      {kIdD, "会话 lease 已损坏"},
      {kIdE, "会话 lease 不存在或已过期"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(claim(c.lease)), c.refusal) << c.lease;
  EXPECT_FALSE(fs::exists(workspaces() / kIdA));
  // A damaged lease is refused but its folder stays, unlike the expired one.
  EXPECT_TRUE(fs::exists(workspaces() / kIdB));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_sessions"), "0");
}

TEST_F(SessionWorkspaceTest, LeaseSweepRemovesExpiredUnclaimedFoldersOnly) {
  // An expiry equal to the present moment is already reached when the sweep runs, so the boundary
  // counts as expired.
  auto expired_now = lease_folder(kIdA, marker_expiring(kIdA, std::chrono::seconds(0)));
  auto expired_before = lease_folder(kIdB, marker_expiring(kIdB, -std::chrono::hours(1)));
  // A readable marker without an expiry is swept like an expired one.
  auto no_expiry = lease_folder(kIdC, Json{{"lease_id", kIdC}}.dump());
  // Still valid when the sweep looks, provided the rest of this setup takes less than two seconds.
  auto later = lease_folder(kIdD, marker_expiring(kIdD, std::chrono::seconds(2)));
  auto claimed = lease_folder(kIdE, marker_expiring(kIdE, -std::chrono::hours(1)));
  // A session row with the same id makes the folder a claimed workspace, so only the leftover
  // marker may go, however old it is.
  session(kIdE, "");
  auto unmarked = lease_folder("0b1b2c3d-4e5f-4a6b-8c7d-0123456789ab", std::nullopt);
  auto damaged = lease_folder("1b1b2c3d-4e5f-4a6b-8c7d-0123456789ab", "{");
  // The name is no UUID, so the sweep must leave the folder alone even though its marker is long
  // expired.
  auto not_a_session_name = lease_folder("keep-me", marker_expiring("keep-me", -std::chrono::hours(1)));
  // A link in the workspaces folder whose target looks like an expired lease.
  auto target = folder("elsewhere");
  write_text(marker(target), marker_expiring("2b1b2c3d-4e5f-4a6b-8c7d-0123456789ab", -std::chrono::hours(1)));
  // The link's own name and the marker behind it both fit an expired lease. Following the link
  // would delete files outside the workspaces folder, so the marker in the target must survive.
  fs::create_directory_symlink(target, workspaces() / "2b1b2c3d-4e5f-4a6b-8c7d-0123456789ab");

  prepare();
  EXPECT_FALSE(fs::exists(expired_now));
  EXPECT_FALSE(fs::exists(expired_before));
  EXPECT_FALSE(fs::exists(no_expiry));
  EXPECT_TRUE(fs::exists(marker(later)));
  EXPECT_TRUE(fs::exists(claimed));
  EXPECT_FALSE(fs::exists(marker(claimed))) << "the lease became a session";
  EXPECT_TRUE(fs::exists(unmarked));
  EXPECT_TRUE(fs::exists(damaged));
  EXPECT_FALSE(fs::exists(marker(damaged)));
  EXPECT_TRUE(fs::exists(not_a_session_name));
  EXPECT_TRUE(fs::exists(target / ".orvane-session-lease.json"));
}

TEST_F(SessionWorkspaceTest, StalePreparedSessionsWithoutMessagesGoWithTheirOwnWorkspace) {
  auto own = lease_folder(kIdA, std::nullopt);
  project_row("own-ws", "", "会话工作区", own.string());
  auto shared = lease_folder(kIdB, std::nullopt);
  project_row("shared-ws", "U", "会话工作区", shared.string());
  // This project's root is the workspaces folder itself, so removing it along with a stale session
  // would take every other workspace too.
  project_row("root-ws", "", "会话工作区", workspaces().string());
  write_text(workspaces() / "user-file.txt", "u");
  // The age becomes an SQL expression, for example datetime('now', '-1800 seconds'), so it is
  // measured by the database clock. The project is attached in a second statement.
  auto stale = [&](const std::string& id, const std::string& project, const std::string& status, int age) {
    session(id, "", "datetime('now', '-" + std::to_string(age) + " seconds')", status);
    sql("UPDATE chat_sessions SET project_id = '" + project + "' WHERE id = '" + id + "'");
  };
  // An age of exactly 1800 seconds is already stale, while 'young' at 1700 is not. 'talked' is far
  // older but has a message, and that is what saves it.
  stale(kIdA, "own-ws", "prepared", 1800);
  stale("talked", "own-ws", "prepared", 5000);
  message("m1", "talked", "user", "hi");
  stale(kIdB, "shared-ws", "claimed", 3600);
  stale("sibling", "shared-ws", "active", 3600);
  stale("young", "root-ws", "prepared", 1700);
  stale("in-root-ws", "root-ws", "prepared", 3600);

  prepare();
  EXPECT_EQ(status_of(kIdA), "gone");
  EXPECT_EQ(status_of("talked"), "prepared");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_projects WHERE id = 'own-ws'"), "1") << "'talked' still refers to it";
  EXPECT_TRUE(fs::exists(own));

  // Clears both things that held the first workspace back: the message, and the last reference to
  // own-ws. The stale session added next then becomes the only one pointing at that project.
  sql("DELETE FROM chat_messages");
  sql("UPDATE chat_sessions SET project_id = NULL WHERE id = 'talked'");
  stale(kIdC, "own-ws", "claimed", 1800);
  prepare();
  EXPECT_EQ(status_of(kIdC), "gone");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_projects WHERE id = 'own-ws'"), "0");
  // The folder is named after kIdA but goes with the session kIdC, so the sweep finds it through
  // the project's root path and not through the session id.
  EXPECT_FALSE(fs::exists(own));

  // 'sibling' is active and shares the project, so the stale session goes alone and leaves both
  // project and folder.
  EXPECT_EQ(status_of(kIdB), "gone");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_projects WHERE id = 'shared-ws'"), "1");
  EXPECT_TRUE(fs::exists(shared));
  EXPECT_EQ(status_of("young"), "prepared");
  // The session is removed although its id is no UUID. The project stays, since 'young' still
  // refers to it, and so does the folder with the user's file.
  EXPECT_EQ(status_of("in-root-ws"), "gone");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_projects WHERE id = 'root-ws'"), "1");
  EXPECT_TRUE(fs::exists(workspaces() / "user-file.txt"));
}

TEST_F(SessionWorkspaceTest, EnsureGivesASessionWithoutProjectOneWorkspaceAndKeepsOwnProjects) {
  session(kIdA, "");
  // Surrounding spaces are trimmed here, whereas a lease id with a leading space is refused.
  // Asking again must answer the same project and not create a second one.
  auto first = ok_json(call("chat_ensure_session_workspace", {{"sessionId", "  " + kIdA + " "}}));
  auto second = ok_json(call("chat_ensure_session_workspace", {{"sessionId", kIdA}}));
  EXPECT_EQ(first["id"], second["id"]);
  EXPECT_EQ(first["name"], "会话工作区");
  EXPECT_EQ(first["root_path"], (workspaces() / kIdA).string());
  EXPECT_EQ(std::distance(fs::directory_iterator(workspaces()), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(marker(workspaces() / kIdA)));
  EXPECT_EQ(scalar("SELECT project_id || adapter_kind FROM chat_sessions WHERE id = '" + kIdA + "'"),
            first["id"].get<std::string>() + "agent");

  auto mine = add(folder("mine"));
  session(kIdB, "");
  sql("UPDATE chat_sessions SET project_id = '" + mine["id"].get<std::string>() + "' WHERE id = '" + kIdB + "'");
  // A session that already has a project gets that one back, and no workspace folder is made for
  // it.
  EXPECT_EQ(ok_json(call("chat_ensure_session_workspace", {{"sessionId", kIdB}}))["id"], mine["id"]);
  EXPECT_FALSE(fs::exists(workspaces() / kIdB));

  // A session of another owner gets the same answer as kIdE, which has no row, so the caller
  // cannot tell that it exists.
  session(kIdC, "V");
  struct Case {
    std::string id, refusal;
  };
  const Case cases[] = {{kIdC, "非法输入: 会话不存在"}, {"x", "非法输入: 无效会话 ID"}, {kIdE, "非法输入: 会话不存在"}};
  for (const auto& c : cases) EXPECT_EQ(refusal(call("chat_ensure_session_workspace", {{"sessionId", c.id}})), c.refusal);
}

TEST_F(SessionWorkspaceTest, PreparedClaimedWorkspaceIsASessionInStatusPrepared) {
  sign_in_as("U");
  auto claimed = ok_json(call("chat_prepare_claimed_session_workspace"));
  std::string id = claimed["sessionId"];
  EXPECT_EQ(status_of(id), "prepared");
  EXPECT_EQ(claimed["project"]["root_path"], (workspaces() / id).string());
  EXPECT_EQ(scalar("SELECT owner_user_id FROM chat_sessions WHERE id = '" + id + "'"), "U");
  EXPECT_TRUE(fs::exists(workspaces() / id / "README.md"));
  EXPECT_FALSE(fs::exists(marker(workspaces() / id)));
  // Preparation has already created the session row without a marker, so it is claimed by session
  // id through its own command, which answers a bare true.
  EXPECT_TRUE(ok_json(call("chat_claim_prepared_session", {{"sessionId", id}})).get<bool>());
}

// Every page load fills a pool of three prepared sessions: once three wait
// unclaimed, a new ask hands out again the one handed out longest ago, so
// loads leave no empty sessions behind; a claim takes one for good, and the
// next ask makes a new one. Another owner's sessions are never handed out.
TEST_F(SessionWorkspaceTest, PreparedSessionsAreHandedOutAgainWhileThreeWaitUnclaimed) {
  sign_in_as("U");
  auto prepared = [&] { return ok_json(call("chat_prepare_claimed_session_workspace"))["sessionId"].get<std::string>(); };
  const auto count = [&] { return scalar("SELECT COUNT(*) FROM chat_sessions WHERE status = 'prepared'"); };
  // Elements in braces are evaluated left to right, so this vector records the order of the
  // hand-outs, which the comparisons below depend on.
  const std::vector<std::string> first{prepared(), prepared(), prepared()};
  EXPECT_EQ(count(), "3");
  // Three more page loads: the same three, oldest hand-out first, nothing new.
  std::vector<std::string> again;
  // Nine asks go three times round the pool. They end on its third session, so again.back() is the
  // one handed out last.
  for (int i = 0; i < 9; ++i) again.push_back(prepared());
  EXPECT_EQ(count(), "3");
  EXPECT_EQ(std::vector<std::string>(again.begin(), again.begin() + 3), first);
  EXPECT_EQ(std::vector<std::string>(again.begin() + 3, again.begin() + 6), first);
  // A handed-out session is still claimable, its age restarted.
  EXPECT_TRUE(ok_json(call("chat_claim_prepared_session", {{"sessionId", again.back()}})).get<bool>());
  // The claim left two waiting, so this ask fills the pool with a new session and the count
  // returns to three.
  const std::string fresh = prepared();
  EXPECT_EQ(std::count(first.begin(), first.end(), fresh), 0);
  EXPECT_EQ(count(), "3");
  // One with a message is no longer empty: never handed out again.
  sql("INSERT INTO chat_messages (id, session_id, role, content) VALUES ('m1', '" + fresh + "', 'user', 'hi')");
  const std::string after = prepared();
  EXPECT_NE(after, fresh);
  // Another owner gets sessions of its own.
  sign_in_as("V");
  const std::string other = prepared();
  EXPECT_EQ(std::count(first.begin(), first.end(), other), 0);
  EXPECT_EQ(scalar("SELECT owner_user_id FROM chat_sessions WHERE id = '" + other + "'"), "V");
}

}  // namespace

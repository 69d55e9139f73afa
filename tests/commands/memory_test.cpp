// The memory commands through the real dispatcher over a real database: the
// caller scope, candidate review, review runs and profiles.
#include <gtest/gtest.h>

#include <regex>

#include "commands/chat_test_support.hpp"
#include "memory/core.hpp"

namespace {

using nlohmann::json;

// Tests write candidates and review runs straight into the tables, act through the commands, and
// read the tables again to see what was stored besides the answer. `ok` and `refused` wrap the two
// outcomes of a call. Rows default to the local account and the default profile, the scope a
// caller has before signing in or switching.
class MemoryCommandsTest : public orvane::testing::ChatTest {
 protected:
  void SetUp() override {
    ChatTest::SetUp();
    // The base set-up has to run first, since the core is built from the engine's pool and writer.
    harness.state.manage(std::make_shared<orvane::memory::MemoryCore>(engine->pool(), engine->writer()));
  }

  // One user entry row as another writer would store it.
  void entry(const std::string& id, const std::string& content, const std::string& status = "pending",
             const std::string& account = "__local__", const std::string& profile = "default",
             const std::string& session = "", const std::string& updated_at = "2026-01-01 00:00:00") {
    // No session means SQL NULL, not an empty string, so such an entry belongs to no session's
    // review run.
    std::string s = session.empty() ? "NULL" : "'" + session + "'";
    // The kind is fixed to 'user', so these rows count against the user capacity. The hash comes
    // from the core's own function, and the revision is left to the table, which starts it at 1.
    sql("INSERT INTO memory_v2_entries (id, account_id, profile_id, kind, status, content, content_hash,"
        " source_session_id, updated_at) VALUES ('" + id + "', '" + account + "', '" + profile + "', 'user', '" +
        status + "', '" + content + "', '" + orvane::memory::content_hash(content) + "', " + s + ", '" +
        updated_at + "')");
  }
  // Pads with "x" to exactly `chars` characters; a tag that is already longer is not cut.
  // Different tags keep texts of equal length distinct.
  static std::string text(std::size_t chars, const std::string& tag) {
    std::string out = tag + "-";
    while (out.size() < chars) out += "x";
    return out;
  }
  // The approved and rejected counts are left to the table and start at 0, which the tests rely on
  // when they count upwards.
  void review_run(const std::string& id, const std::string& session, const std::string& created_at) {
    sql("INSERT INTO memory_v2_review_runs (id, account_id, profile_id, session_id, trigger_kind, status,"
        " notification_level, created_at) VALUES ('" + id + "', '__local__', 'default', '" + session +
        "', 'turns', 'completed', 'brief', '" + created_at + "')");
  }

  json ok(const std::string& command, json args = json::object()) {
    auto answer = call(command, std::move(args));
    EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump();
    return page_json(answer);
  }
  // The command failed with the memory fault of `operation`.
  void refused(const std::string& command, json args, const std::string& operation) {
    auto answer = call(command, std::move(args));
    EXPECT_EQ(fault_code(answer), "OVX-CORE-9001") << command;
    // The operation is read from the last fault event, so it has to be checked before another
    // command fails.
    EXPECT_EQ(events->last_fault()["operation"], operation);
    EXPECT_EQ(events->last_fault()["source_kind"], "other");
  }
  std::vector<std::string> ids_of(const json& list) {
    std::vector<std::string> ids;
    for (const auto& e : list) ids.push_back(e.value("id", ""));
    return ids;
  }
};

TEST_F(MemoryCommandsTest, ApprovalMovesCandidatesCountsRunsAndAudits) {
  entry("c1", "likes tea", "pending", "__local__", "default", "s1");
  entry("c2", "likes rain", "pending", "__local__", "default", "s2");
  // Session s1 has two runs and s2 has one. Approving c1 must count on the newer run of s1 and
  // leave "old" at 0.
  review_run("old", "s1", "2026-01-01 00:00:00");
  review_run("new", "s1", "2026-01-02 00:00:00");
  review_run("other", "s2", "2026-01-01 00:00:00");

  auto approved = ok("memory_v2_approve_candidates", {{"ids", {"c1", "c2"}}});
  ASSERT_EQ(approved.size(), 2u);
  for (const auto& e : approved) {
    EXPECT_EQ(e["status"], "active");
    // A transition raises the revision by one, from the 1 a new row has.
    EXPECT_EQ(e["revision"], 2);
    EXPECT_TRUE(e["approvedAt"].is_string());
  }
  // COALESCE is needed because joining a NULL reason with || would make the whole line NULL. There
  // is one journey row for each approved entry.
  EXPECT_EQ(column("SELECT entry_id || ',' || event_type || ',' || actor || ',' || metadata || ','"
                   " || COALESCE(reason, 'NULL') FROM memory_v2_journey ORDER BY entry_id"),
            (std::vector<std::string>{"c1,candidate_approved,user,{},NULL", "c2,candidate_approved,user,{},NULL"}));
  EXPECT_EQ(column("SELECT id || ':' || approved_count FROM memory_v2_review_runs ORDER BY id"),
            (std::vector<std::string>{"new:1", "old:0", "other:1"}));
  // The audit detail sums up the call: a count of 2 for both entries together.
  EXPECT_EQ(scalar("SELECT action || ' ' || detail FROM audit_log WHERE action LIKE 'memory.v2.%'"),
            "memory.v2.candidates_approved {\"count\":2,\"profileId\":\"default\"}");

  // r1 comes from s2 and r2 from no session, so the rejected count of "other" rises by one and not
  // by two.
  entry("r1", "one", "pending", "__local__", "default", "s2");
  entry("r2", "two");
  auto rejected = ok("memory_v2_reject_candidates", {{"ids", {"r1", "r2"}}, {"reason", "dup"}});
  ASSERT_EQ(rejected.size(), 2u);
  EXPECT_EQ(rejected[0]["status"], "rejected");
  EXPECT_TRUE(rejected[0]["approvedAt"].is_null());
  // The reason given for the call is stored with both entries.
  EXPECT_EQ(column("SELECT reason FROM memory_v2_journey WHERE event_type = 'candidate_rejected'"),
            (std::vector<std::string>{"dup", "dup"}));
  EXPECT_EQ(scalar("SELECT rejected_count FROM memory_v2_review_runs WHERE id = 'other'"), "1");
}

TEST_F(MemoryCommandsTest, TransitionsAreRefusedBeforeAnythingChanges) {
  const std::string approve = "memory.candidate.approve";
  refused("memory_v2_approve_candidates", {{"ids", json::array()}}, approve);
  std::vector<std::string> many;
  for (int i = 0; i < 101; ++i) many.push_back("missing-" + std::to_string(i));
  // 101 ids are one too many. With one removed and the rows put in place, the same list passes
  // below, so 100 is still allowed.
  refused("memory_v2_approve_candidates", {{"ids", many}}, approve);
  many.pop_back();
  // Short texts, so the hundred fit the capacity together.
  for (const auto& id : many) entry(id, id.substr(8));
  // The entries hold "0" to "99", which is 10 + 180 = 190 characters in all.
  EXPECT_EQ(ok("memory_v2_approve_candidates", {{"ids", many}}).size(), 100u);

  entry("p1", "still pending");
  entry("a1", "already active", "active");
  entry("theirs", "foreign", "pending", "u2");
  // One id that is not pending fails the whole call; p1, which could have been approved alone,
  // must stay as it was.
  refused("memory_v2_approve_candidates", {{"ids", {"p1", "a1"}}}, approve);
  refused("memory_v2_reject_candidates", {{"ids", {"theirs"}}}, "memory.candidate.reject");
  // The same id twice is refused too, rather than approved once.
  refused("memory_v2_approve_candidates", {{"ids", {"p1", "p1"}}}, approve);
  // Status and revision are read as one word: "pending1" means neither was touched by the two
  // refused calls that named p1.
  EXPECT_EQ(scalar("SELECT status || revision FROM memory_v2_entries WHERE id = 'p1'"), "pending1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memory_v2_journey WHERE entry_id IN ('p1', 'theirs')"), "0");
}

TEST_F(MemoryCommandsTest, CapacityCountsActiveEntriesAndEarlierApprovalsOfTheCall) {
  // With no settings row the default capacity applies: 1000 + 375 = 1375 fits and 1000 + 376 =
  // 1376 does not.
  entry("active", text(1000, "a"), "active");
  entry("fits", text(375, "f"));
  entry("over", text(376, "o"));
  // The one that is too long goes first. After "fits" is approved there would be no room left, and
  // this refusal would no longer show the exact limit.
  refused("memory_v2_approve_candidates", {{"ids", {"over"}}}, "memory.candidate.approve");
  EXPECT_EQ(ok("memory_v2_approve_candidates", {{"ids", {"fits"}}}).size(), 1u);

  // Clears the active entries, so that x and y alone count against the new capacity.
  sql("DELETE FROM memory_v2_entries");
  // At 500, either text of 300 fits alone, but both make 600. The second must be measured against
  // the first, approved in the same call.
  sql("INSERT INTO memory_v2_settings (account_id, profile_id, user_capacity_chars) VALUES ('__local__', 'default', 500)");
  entry("x", text(300, "x"));
  entry("y", text(300, "y"));
  refused("memory_v2_approve_candidates", {{"ids", {"x", "y"}}}, "memory.candidate.approve");
  // The whole call is undone: x, which did fit, is not left active.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memory_v2_entries WHERE status = 'active'"), "0");
  // y passes on its own, so it was the sum that was refused.
  EXPECT_EQ(ok("memory_v2_approve_candidates", {{"ids", {"y"}}}).size(), 1u);
}

TEST_F(MemoryCommandsTest, ListsStayInTheCallerScopeAndWithinTheirLimits) {
  // Entry i is stamped i minutes after midnight, so c599 at 09:59 is the newest. The 500 newest
  // end at c100.
  for (int i = 0; i < 600; ++i) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2026-01-01 %02d:%02d:00", i / 60, i % 60);
    entry("c" + std::to_string(i), "candidate " + std::to_string(i), "pending", "__local__", "default", "", stamp);
  }
  entry("mine-active", "active one", "active");
  entry("theirs", "their candidate", "pending", "u2");
  // The account and profile in the filter are ignored: u2 has a single candidate, so honouring
  // them could not give 500.
  auto listed = ok("memory_v2_list_candidates", {{"filter", {{"accountId", "u2"}, {"profileId", "x"}}}});
  ASSERT_EQ(listed.size(), 500u);
  EXPECT_EQ(listed.front()["id"], "c599");
  EXPECT_EQ(listed.back()["id"], "c100");
  // A known kind without rows gives an empty list, while the unknown kind "fact" below fails the
  // call.
  EXPECT_EQ(ok("memory_v2_list_candidates", {{"filter", {{"kind", "memory"}}}}).size(), 0u);
  EXPECT_EQ(ok("memory_v2_list_candidates").size(), 500u);
  EXPECT_FALSE(call("memory_v2_list_candidates", {{"filter", {{"kind", "fact"}}}}).ok);

  // Runs are a second apart and 100 of the 105 are listed, newest first, so run104 leads and run5
  // is the last.
  for (int i = 0; i < 105; ++i) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2026-02-01 00:%02d:%02d", i / 60, i % 60);
    review_run("run" + std::to_string(i), "s", stamp);
  }
  sql("INSERT INTO memory_v2_review_runs (id, account_id, profile_id, trigger_kind, status, notification_level)"
      " VALUES ('foreign', 'u2', 'default', 'turns', 'completed', 'off')");
  auto runs = ok("memory_v2_list_review_runs");
  ASSERT_EQ(runs.size(), 100u);
  EXPECT_EQ(runs.front()["id"], "run104");
  EXPECT_EQ(runs.front()["sessionId"], "s");
  EXPECT_EQ(runs.front()["approvedCount"], 0);
  EXPECT_EQ(runs.back()["id"], "run5");
}

// Names and ids that hold a control character are refused as arguments
// before the command runs: nothing is stored or switched.
TEST_F(MemoryCommandsTest, ControlCharactersInNamesAndIdsAreRefusedAndNothingIsWritten) {
  // Count and names in one string, so an added, removed or renamed profile changes it.
  const std::string rows = "SELECT count(*) || '/' || group_concat(name) FROM memory_v2_profiles";
  // Listing runs once before the rows are read, so anything it stores by itself is already part of
  // `before`.
  ok("memory_v2_list_profiles");
  const std::string before = scalar(rows);
  // A NUL, or a control character inside an id, is refused as an argument,
  // before the command runs.
  const std::pair<std::string, json> arguments[] = {
      {"memory_v2_create_profile", {{"name", std::string("a\0b", 3)}}},
      {"memory_v2_switch_profile", {{"profileId", std::string("default\0", 8)}}},
      {"memory_v2_switch_profile", {{"profileId", "def\x01ault"}}},
  };
  // "default" followed by a NUL would name the existing profile if it were cut at the NUL, so it
  // must fail and not switch.
  for (const auto& [command, args] : arguments) {
    auto answer = call(command, args);
    EXPECT_FALSE(answer.ok) << command << " " << args.dump();
    EXPECT_EQ(fault_code(answer), "OVX-FILE-4003") << command << " " << args.dump();
  }
  // Other control characters in the shown name get the name's own fault.
  for (const char* name : {"line\nbreak", "bell\x07"}) refused("memory_v2_create_profile", {{"name", name}}, "memory.profile.create");
  EXPECT_EQ(scalar(rows), before);
  // The active profile is listed first, so this shows that neither switch took effect.
  EXPECT_EQ(ids_of(ok("memory_v2_list_profiles")).front(), "default");
}

TEST_F(MemoryCommandsTest, ProfilesBelongToTheTrimmedAccount) {
  auto first = ok("memory_v2_list_profiles");
  // The times are not known beforehand, so they are copied from the answer itself; their form is
  // checked separately.
  EXPECT_EQ(first, json::parse(R"([{"id":"default","name":"Default","active":true,)"
                               R"("createdAt":")" + first[0].value("createdAt", "") +
                               R"(","updatedAt":")" + first[0].value("updatedAt", "") + R"("}])"));
  EXPECT_TRUE(std::regex_match(first[0].value("createdAt", ""), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));

  auto work = ok("memory_v2_create_profile", {{"name", " Work "}});
  EXPECT_EQ(work["name"], "Work");
  EXPECT_EQ(work["active"], false);
  // A created profile answers with an RFC 3339 time with "T" and offset, while the default profile
  // has a blank and no offset. Readers of `createdAt` have to take both forms.
  EXPECT_TRUE(std::regex_match(work.value("createdAt", ""), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)")))
      << work["createdAt"];
  std::string eighty;
  // 80 of these characters are 240 bytes, so the limit of 80 counts characters; one more is
  // refused.
  for (int i = 0; i < 80; ++i) eighty += "数";
  EXPECT_EQ(ok("memory_v2_create_profile", {{"name", eighty}})["name"], eighty);
  refused("memory_v2_create_profile", {{"name", eighty + "数"}}, "memory.profile.create");
  refused("memory_v2_create_profile", {{"name", "   "}}, "memory.profile.create");
  EXPECT_EQ(ids_of(ok("memory_v2_list_profiles")).front(), "default") << "the active profile first";

  sql("INSERT INTO memory_v2_profiles (account_id, profile_id, name) VALUES ('u2', 'their', 'Theirs')");
  // The profile exists, but under another account, so it cannot be switched to.
  refused("memory_v2_switch_profile", {{"profileId", "their"}}, "memory.profile.switch");
  refused("memory_v2_switch_profile", {{"profileId", ""}}, "memory.profile.switch");

  session("before", "");
  EXPECT_TRUE(ok("memory_v2_switch_profile", {{"profileId", work["id"]}}).is_null());
  session("after", "");
  // Ordered by id, "after" comes before "before", so the new profile's id is first. A session
  // keeps the profile that was active when it was made.
  EXPECT_EQ(column("SELECT memory_profile_id FROM chat_sessions ORDER BY id"),
            (std::vector<std::string>{work["id"].get<std::string>(), "default"}));
  EXPECT_EQ(ids_of(ok("memory_v2_list_profiles")).front(), work["id"]);
  // Stored under the profile just switched to: the candidate list follows the active profile
  // without being told.
  entry("w1", "in work", "pending", "__local__", work["id"].get<std::string>());
  EXPECT_EQ(ids_of(ok("memory_v2_list_candidates")), std::vector<std::string>{"w1"});

  // One signed-in account keys everything alike, blanks or not.
  sign_in_as(" u1 ");
  EXPECT_EQ(ids_of(ok("memory_v2_list_profiles")), std::vector<std::string>{"default"});
  // The pattern would also match a key with its blanks, so the single "u1" shows that the trimmed
  // form alone was stored.
  EXPECT_EQ(scalar("SELECT GROUP_CONCAT(DISTINCT account_id) FROM memory_v2_active_profiles WHERE account_id LIKE '%u1%'"),
            "u1");
}

}  // namespace

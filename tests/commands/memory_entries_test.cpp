// The entry, journey and settings commands through the real dispatcher over a
// real database: the caller's scope, revision checks, clamping, capacity,
// soft and permanent deletes, and the settings limits.
#include <gtest/gtest.h>

#include "commands/memory_command_support.hpp"

namespace {

using nlohmann::json;

// Runs the entry, journey and settings commands and checks their answers together with the rows,
// journey events and audit details they leave. Tests seed entries by plain SQL, which writes no
// journey or audit rows, so what those tables hold comes from the commands. A fresh row is at
// revision 1 and each accepted change adds one, so a test has to carry the expected revision along
// from call to call. The account and profile come from the caller's session, not from the
// arguments. Faults of the operation are checked with refused, malformed arguments with
// argument_refusal.
class MemoryEntryCommandsTest : public orvane::testing::MemoryCommandTest {
 protected:
  // Revision and confidence are left to the table's defaults, and the tests count on revision 1.
  // The values are pasted between single quotes, so they must not contain one.
  void entry(const std::string& id, const std::string& content, const std::string& status = "pending",
             const std::string& kind = "user", const std::string& account = "__local__",
             const std::string& updated_at = "2026-01-01 00:00:00") {
    sql("INSERT INTO memory_v2_entries (id, account_id, profile_id, kind, status, content, content_hash,"
        " updated_at) VALUES ('" + id + "', '" + account + "', 'default', '" + kind + "', '" + status + "', '" +
        content + "', '" + orvane::memory::content_hash(content) + "', '" + updated_at + "')");
  }
  // Entry, journey and audit rows of one entry, to show nothing changed.
  std::string state_of(const std::string& id) {
    // The two counts are not limited to this id, so a stray event for another entry would show as
    // a difference too.
    return scalar("SELECT status || '|' || revision || '|' || content || '|' || confidence FROM memory_v2_entries"
                  " WHERE id = '" + id + "'") +
           "/" + scalar("SELECT COUNT(*) FROM memory_v2_journey") + "/" +
           scalar("SELECT COUNT(*) FROM audit_log WHERE action LIKE 'memory.v2.%'");
  }
  // For updates that must succeed, since ok records a test failure otherwise. Updates expected to
  // fail are spelled out through refused.
  json update(const std::string& id, json fields) {
    fields["id"] = id;
    return ok("memory_v2_update_entry", {{"input", fields}});
  }
  // The update command takes the full object, so tests start from a complete one and override
  // single fields. The account and profile named here belong to someone else, and the command
  // ignores them.
  static json settings(json changes = json::object()) {
    json s = {{"accountId", "someone-else"},     {"profileId", "p-other"},        {"enabled", true},
              {"reviewEnabled", true},           {"sessionSearchEnabled", true}, {"skillLearningEnabled", true},
              {"notificationLevel", "brief"},    {"reviewTurnInterval", 10},      {"userCapacityChars", 1375},
              {"memoryCapacityChars", 2200}};
    s.update(changes);
    return s;
  }
};

TEST_F(MemoryEntryCommandsTest, ListingIsTheCallersScopeDeletedEntriesIncluded) {
  // The later update time puts this entry first in the listing.
  entry("mine", "tea", "active", "user", "__local__", "2026-01-02 00:00:00");
  entry("gone", "coffee", "deleted");
  entry("theirs", "rain", "active", "user", "u2");
  // No filter, a filter naming another account and profile, and an array in place of an object all
  // give the same two rows: the scope cannot be widened or moved from outside.
  for (const json& filter : {json(nullptr), json{{"accountId", "u2"}, {"profileId", "p9"}},
                             json::array({"u2", "p9"})}) {
    auto listed = ok("memory_v2_list_entries", {{"filter", filter}});
    ASSERT_EQ(listed.size(), 2u) << filter.dump();
    EXPECT_EQ(listed[0]["id"], "mine");
    EXPECT_EQ(listed[1]["id"], "gone");
  }
  EXPECT_EQ(ok("memory_v2_list_entries", {{"filter", {{"status", "deleted"}}}}).size(), 1u);
  // An unknown status is refused as an argument instead of giving an empty list.
  EXPECT_NE(argument_refusal(call("memory_v2_list_entries", {{"filter", {{"status", "lost"}}}})), "");

  // Makes the one journey event the next query should find. The seeded rows have none, which is
  // why the query for gone stays empty.
  update("mine", {{"confidence", 50}, {"expectedRevision", 1}});
  auto journey = ok("memory_v2_list_journey", {{"filter", {{"entryId", "mine"}, {"accountId", "u2"}}}});
  ASSERT_EQ(journey.size(), 1u);
  EXPECT_EQ(journey[0]["eventType"], "entry_updated");
  EXPECT_EQ(ok("memory_v2_list_journey", {{"filter", {{"entryId", "gone"}}}}).size(), 0u);
}

TEST_F(MemoryEntryCommandsTest, UpdatesCheckTheRevisionClampConfidenceAndAudit) {
  entry("e1", "likes tea");
  const std::string before = state_of("e1");
  refused("memory_v2_update_entry", {{"input", {{"id", "e1"}, {"confidence", 5}, {"expectedRevision", 0}}}},
          "memory.entry.update");
  // Leaving out the expected revision is a fault of the operation here, whereas the delete command
  // refuses it as a malformed argument.
  refused("memory_v2_update_entry", {{"input", {{"id", "e1"}, {"confidence", 5}}}}, "memory.entry.update");
  EXPECT_EQ(state_of("e1"), before);

  struct Case {
    std::int64_t sent;
    std::int64_t stored;
  };
  std::int64_t revision = 1;
  // 150 is stored as 100 and -3 as 0. Two accepted updates take the revision from 1 to 3.
  for (auto c : {Case{150, 100}, Case{-3, 0}}) {
    auto updated = update("e1", {{"confidence", c.sent}, {"expectedRevision", revision}});
    EXPECT_EQ(updated["confidence"], c.stored);
    EXPECT_EQ(updated["revision"], revision + 1);
    revision = updated["revision"];
  }
  // Revision 2 was right one update ago, but the entry is now at 3.
  refused("memory_v2_update_entry", {{"input", {{"id", "e1"}, {"confidence", 1}, {"expectedRevision", 2}}}},
          "memory.entry.update");
  // Only the two accepted updates left events. An update that keeps the status still records it as
  // both from and to.
  EXPECT_EQ(column("SELECT event_type || ' ' || metadata FROM memory_v2_journey ORDER BY rowid"),
            (std::vector<std::string>{R"(entry_updated {"fromStatus":"pending","toStatus":"pending"})",
                                      R"(entry_updated {"fromStatus":"pending","toStatus":"pending"})"}));
  EXPECT_EQ(scalar("SELECT detail FROM audit_log WHERE action = 'memory.v2.entry_updated' ORDER BY rowid DESC LIMIT 1"),
            R"({"contentHash":")" + orvane::memory::content_hash("likes tea") +
                R"(","entryId":"e1","profileId":"default","revision":3})");

  // The outer spaces are removed before storing, and the hash is taken from the trimmed text.
  auto edited = update("e1", {{"content", "  likes green tea "}, {"expectedRevision", 3}});
  EXPECT_EQ(edited["content"], "likes green tea");
  EXPECT_EQ(scalar("SELECT content_hash FROM memory_v2_entries WHERE id = 'e1'"),
            orvane::memory::content_hash("likes green tea"));
  entry("theirs", "rain", "pending", "user", "u2");
  // The revision is right, so only the foreign account can cause this refusal.
  refused("memory_v2_update_entry", {{"input", {{"id", "theirs"}, {"expectedRevision", 1}}}}, "memory.entry.update");
  EXPECT_NE(argument_refusal(call("memory_v2_update_entry", {{"input", {{"confidence", 1}}}})), "");
}

TEST_F(MemoryEntryCommandsTest, StatusStampsAndTheCapacityOfActiveEntries) {
  entry("e1", "likes tea");
  auto active = update("e1", {{"status", "active"}, {"expectedRevision", 1}});
  ASSERT_TRUE(active["approvedAt"].is_string());
  // Kept to show that a second activation does not replace the first approval time.
  const json approved_at = active["approvedAt"];
  auto deleted = update("e1", {{"status", "deleted"}, {"expectedRevision", 2}});
  EXPECT_TRUE(deleted["deletedAt"].is_string());
  // Leaving the deleted status clears the deletion time.
  auto again = update("e1", {{"status", "active"}, {"expectedRevision", 3}});
  EXPECT_TRUE(again["deletedAt"].is_null());
  EXPECT_EQ(again["approvedAt"], approved_at);
  EXPECT_EQ(scalar("SELECT metadata FROM memory_v2_journey ORDER BY rowid DESC LIMIT 1"),
            R"({"fromStatus":"deleted","toStatus":"active"})");

  // Ten characters for active entries of kind memory. The user entry made active above does not
  // count towards them.
  ok("memory_v2_update_settings", {{"settings", settings({{"memoryCapacityChars", 10}})}});
  entry("m-used", "12345678", "active", "memory");
  entry("m-three", "abc", "disabled", "memory");
  entry("m-two", "ab", "disabled", "memory");
  // 8 characters are in use and 3 more make 11, over the limit of 10.
  refused("memory_v2_update_entry", {{"input", {{"id", "m-three"}, {"status", "active"}, {"expectedRevision", 1}}}},
          "memory.entry.update");
  update("m-three", {{"content", "a much longer text than ten"}, {"expectedRevision", 1}});  // disabled: no check
  // 8 + 2 = 10 fits, so the limit itself is allowed.
  EXPECT_EQ(update("m-two", {{"status", "active"}, {"expectedRevision", 1}})["status"], "active");
  // The check also covers new text for an active entry: 8 + 3 = 11, with the old two characters no
  // longer counted.
  refused("memory_v2_update_entry", {{"input", {{"id", "m-two"}, {"content", "abc"}, {"expectedRevision", 2}}}},
          "memory.entry.update");
}

TEST_F(MemoryEntryCommandsTest, SoftAndPermanentDeletes) {
  entry("soft", "one");
  entry("hard", "two");
  // Without the permanent flag the row stays and only its status and revision change.
  auto answer = call("memory_v2_delete_entry", {{"id", "soft"}, {"expectedRevision", 1}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_TRUE(page_json(answer).is_null());
  EXPECT_EQ(scalar("SELECT status || revision FROM memory_v2_entries WHERE id = 'soft'"), "deleted2");
  // Deleting a deleted entry is accepted and still raises the revision, from 2 to 3.
  ASSERT_TRUE(call("memory_v2_delete_entry", {{"id", "soft"}, {"expectedRevision", 2}}).ok) << "again";
  EXPECT_EQ(scalar("SELECT revision FROM memory_v2_entries WHERE id = 'soft'"), "3");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memory_v2_tombstones"), "0");

  // A permanent delete checks the revision as well, and the row must survive the refusal for the
  // next call to remove it.
  refused("memory_v2_delete_entry", {{"id", "hard"}, {"permanent", true}, {"expectedRevision", 7}},
          "memory.entry.delete");
  ASSERT_TRUE(call("memory_v2_delete_entry", {{"id", "hard"}, {"permanent", true}, {"expectedRevision", 1}}).ok);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memory_v2_entries WHERE id = 'hard'"), "0");
  // The tombstone keeps the id and the hash but not the text. Its revision is the entry's last one
  // plus one: 1 + 1 = 2.
  EXPECT_EQ(column("SELECT id || ' ' || revision || ' ' || content_hash FROM memory_v2_tombstones"),
            std::vector<std::string>{"hard 2 " + orvane::memory::content_hash("two")});
  // Journey events outlive the purged entry, and the refused purge left none.
  EXPECT_EQ(column("SELECT entry_id || ' ' || event_type || ' ' || metadata FROM memory_v2_journey ORDER BY rowid"),
            (std::vector<std::string>{"soft entry_deleted {}", "soft entry_deleted {}", "hard entry_purged {}"}));
  EXPECT_EQ(scalar("SELECT detail FROM audit_log WHERE action = 'memory.v2.entry_purged'"),
            R"({"entryId":"hard","profileId":"default","revision":2})");

  EXPECT_NE(argument_refusal(call("memory_v2_delete_entry", {{"id", "soft"}})), "");
}

TEST_F(MemoryEntryCommandsTest, SettingsDefaultsLimitsAndTheCallersScope) {
  // Signing in changes the account from the local one to u1, which the answers and the audit row
  // must then name.
  sign_in_as("u1");
  auto defaults = call("memory_v2_get_settings");
  ASSERT_TRUE(defaults.ok);
  // Compared as text to fix the order of the keys too. The null update time and the zero count
  // below show that reading defaults stores nothing.
  EXPECT_EQ(defaults.value.dump(),
            R"({"accountId":"u1","profileId":"default","enabled":true,"reviewEnabled":true,)"
            R"("sessionSearchEnabled":true,"skillLearningEnabled":true,"notificationLevel":"brief",)"
            R"("reviewTurnInterval":10,"userCapacityChars":1375,"memoryCapacityChars":2200,"updatedAt":null})");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memory_v2_settings"), "0");

  // One bad field at a time in an otherwise valid object. The notification level is
  // case-sensitive, and the numbers lie just outside their ranges.
  for (const json& bad : {json{{"notificationLevel", "Brief"}}, json{{"reviewTurnInterval", 0}},
                          json{{"reviewTurnInterval", 101}}, json{{"userCapacityChars", 100001}},
                          json{{"memoryCapacityChars", 0}}}) {
    refused("memory_v2_update_settings", {{"settings", settings(bad)}}, "memory.settings.update");
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memory_v2_settings"), "0");

  // The limits themselves are accepted: 100 turns, and capacities of 1 and 100000.
  auto stored = ok("memory_v2_update_settings",
                   {{"settings", settings({{"reviewTurnInterval", 100}, {"userCapacityChars", 1},
                                           {"memoryCapacityChars", 100000}, {"enabled", false}})}});
  EXPECT_EQ(stored["accountId"], "u1");
  EXPECT_EQ(stored["profileId"], "default");
  EXPECT_EQ(stored["reviewTurnInterval"], 100);
  EXPECT_EQ(stored["enabled"], false);
  EXPECT_TRUE(stored["updatedAt"].is_string());
  EXPECT_EQ(ok("memory_v2_get_settings"), stored);
  EXPECT_EQ(scalar("SELECT detail FROM audit_log WHERE action = 'memory.v2.settings_updated'"),
            R"({"accountId":"u1","profileId":"default"})");

  // A missing field is refused as an argument and does not fall back to its default.
  json missing = settings();
  missing.erase("reviewEnabled");
  EXPECT_NE(argument_refusal(call("memory_v2_update_settings", {{"settings", missing}})), "");
}

}  // namespace

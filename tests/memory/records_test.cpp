/*
 * Checks the record helpers, the JSON readers and writers, the mapping of rows to records and the
 * statement builders. The first two tests work on values alone; the last two use a real database,
 * where rows are damaged or written through plain SQL and then read back through the core, or
 * built as statements, run in a transaction and read with SQL. Together they fix where reading is
 * lenient (unknown keys, broken JSON columns) and where it must fail (missing required fields,
 * unknown names).
 */
#include <gtest/gtest.h>

#include "memory/records.hpp"
#include "memory_test_support.hpp"

namespace {

using namespace orvane::memory;
using nlohmann::json;

TEST(MemoryRecordsTest, NamesHashesAndSettingsLimits) {
  // The tab and newline do not count: the expected digest is the SHA-256 of plain `abc`. Case does
  // count, as the next line shows.
  EXPECT_EQ(content_hash("\tabc\n"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(content_hash("ABC"), content_hash("abc"));
  EXPECT_EQ(normalize_account(" u1 "), "u1");
  EXPECT_EQ(normalize_account("   "), "__local__");
  EXPECT_EQ(normalize_account(std::nullopt), "__local__");
  EXPECT_EQ(normalize_profile(""), "default");
  EXPECT_EQ(normalize_surface("local"), "desktop");
  EXPECT_EQ(normalize_surface("orvane"), "desktop");
  // Only the exact names `local` and `orvane` become `desktop`; other text, the empty one
  // included, passes through unchanged.
  EXPECT_EQ(normalize_surface("Local"), "Local");
  EXPECT_EQ(normalize_surface(""), "");
  // 19 characters is the length of `YYYY-MM-DD HH:MM:SS`, the form SQLite's datetime() gives, so
  // the two compare correctly as text.
  EXPECT_EQ(now_sqlite().size(), 19u);
  EXPECT_EQ(MemoryKind::parse("User").error().detail(), "未知记忆类型: User");
  EXPECT_EQ(MemoryStatus::parse("gone").error().detail(), "未知记忆状态: gone");

  struct Case {
    std::int64_t interval, user, memory;
    std::string level;
    bool ok;
  };
  // The first two rows sit on the lower and upper bounds, 1 and 100 for the interval and 1 and
  // 100000 for the capacities. Each of the others breaks a single limit, the last by the case of
  // the level's name.
  const std::vector<Case> cases = {
      {1, 1, 1, "off", true},           {100, 100000, 100000, "detailed", true}, {0, 10, 10, "brief", false},
      {101, 10, 10, "brief", false},    {10, 0, 10, "brief", false},             {10, 100001, 10, "brief", false},
      {10, 10, 100001, "brief", false}, {10, 10, 10, "Brief", false},
  };
  for (const auto& c : cases) {
    MemorySettings s;
    s.review_turn_interval = c.interval;
    s.user_capacity_chars = c.user;
    s.memory_capacity_chars = c.memory;
    s.notification_level = c.level;
    auto valid = validate_settings(s);
    EXPECT_EQ(valid.has_value(), c.ok) << c.interval << " " << c.user << " " << c.memory << " " << c.level;
    if (!valid) {
      EXPECT_EQ(valid.error().detail(), "记忆设置超出允许范围");
    }
  }
}

TEST(MemoryRecordsTest, RecordsWriteEveryFieldAndReadLeniently) {
  MemoryEntry e;
  e.id = "e1";
  e.account_id = "u1";
  e.profile_id = "default";
  e.surface = "desktop";
  e.kind = MemoryKind::User;
  e.content = "likes tea";
  e.provenance = "manual";
  e.scan_status = "clean";
  e.created_at = e.updated_at = "2026-01-01 00:00:00";
  // Needs ordered_json: plain json sorts its keys, and the order of the fields could not be
  // checked.
  nlohmann::ordered_json written = e;
  std::vector<std::string> keys;
  for (const auto& [key, value] : written.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "accountId", "profileId", "surface", "projectId", "workspaceId",
                                            "kind", "status", "content", "confidence", "provenance",
                                            "sourceSessionId", "sourceMessageId", "revision", "scanStatus",
                                            "scanReasons", "approvedAt", "deletedAt", "createdAt", "updatedAt"}));
  // An unset optional is written as null and not left out, so the key list above is the same for
  // every entry.
  EXPECT_TRUE(written["projectId"].is_null());
  EXPECT_EQ(written["kind"], "user");
  auto back = json::parse(written.dump());
  // An unknown key is ignored and a missing optional field reads as unset, but a missing
  // `revision` fails and is named.
  back["unknown"] = 1;
  back.erase("projectId");
  auto read = MemoryEntry::read(back);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->content, "likes tea");
  EXPECT_EQ(read->account_id, "u1");
  back.erase("revision");
  EXPECT_EQ(MemoryEntry::read(back).error().detail(), "missing field `revision`");

  auto settings = json::parse(nlohmann::ordered_json(MemorySettings{}).dump());
  settings.erase("accountId");
  settings.erase("updatedAt");
  auto s = MemorySettings::read(settings);
  ASSERT_TRUE(s) << s.error().display();
  // A missing account means the local user, while a missing profile, tried next, is an error.
  EXPECT_EQ(s->account_id, "__local__");
  settings.erase("profileId");
  EXPECT_FALSE(MemorySettings::read(settings));

  // A filter can also be read from an array by position: index 2 is the surface and index 5 the
  // kind, and null leaves a field unset.
  auto filter = MemoryEntryFilter::read(json::array({"other", nullptr, "desktop", nullptr, nullptr, "memory"}));
  ASSERT_TRUE(filter) << filter.error().display();
  EXPECT_EQ(filter->surface, "desktop");
  EXPECT_EQ(filter->kind, MemoryKind::Memory);
  EXPECT_FALSE(MemoryEntryFilter::read(json{{"status", "Active"}}));
}

using MemoryRowsTest = orvane::testing::MemoryStoreTest;

// Damage in a JSON column is replaced by an empty value so that the entry stays readable; damage
// in a kind is not, since no kind could stand in for it.
TEST_F(MemoryRowsTest, RowsMapByColumnNameAndBrokenJsonIsReplaced) {
  seed({.id = "e1", .content = "one"});
  sql("UPDATE memory_v2_entries SET scan_reasons = 'not json', project_id = 'p1' WHERE id = 'e1'");
  auto entry = run(core->get_entry("e1"));
  ASSERT_TRUE(entry) << entry.error().display();
  EXPECT_TRUE(entry->scan_reasons.empty());
  EXPECT_EQ(entry->project_id, "p1");
  EXPECT_EQ(entry->confidence, 80);

  sql("INSERT INTO memory_v2_journey (id, profile_id, account_id, event_type, actor, metadata)"
      " VALUES ('j1', 'default', '__local__', 'x', 'user', '{broken')");
  auto journey = run(core->list_journey({}));
  ASSERT_TRUE(journey) << journey.error().display();
  ASSERT_EQ(journey->size(), 1u);
  // Text that does not parse becomes an empty object.
  EXPECT_EQ(journey->front().metadata, json::object());

  // A stored name the records do not know fails the whole read.
  sql("PRAGMA ignore_check_constraints = ON; UPDATE memory_v2_entries SET kind = 'fact' WHERE id = 'e1'");
  auto broken = run(core->list_entries({}));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().detail(), "未知记忆类型: fact");

  EXPECT_EQ(run(core->get_entry("missing")).error().detail(), "记忆不存在");
}

TEST_F(MemoryRowsTest, StatementBuildersWriteWhatTheyName) {
  MemoryEntry e;
  e.id = "e9";
  e.account_id = "u1";
  e.profile_id = "p1";
  e.content = " text ";
  e.revision = 4;
  // The scope's project and session are what the two inserts below store as `project_id` and
  // `source_session_id`.
  RuntimeMemoryScope scope{"u1", "p1", "proj", "s1", "desktop"};
  std::vector<Statement> statements = {
      active_insert_statement("a1", scope, MemoryKind::User, "likes tea", 250, "agent", "clean", {"phone"}),
      active_insert_statement("a2", scope, MemoryKind::Memory, "uses vim", -3, "agent", "clean", {}),
      tombstone_statement(e),
      journey_statement("j1", "p1", "u1", std::nullopt, "t", "user", std::nullopt, json::object()),
  };
  ASSERT_TRUE(run(core->transaction(std::move(statements))));
  // 250 is clamped to 100 and -3 to 0. The scope names `proj`, but only the `memory` entry keeps
  // it; the `user` entry stores NULL. Both are approved at once.
  EXPECT_EQ(column("SELECT status || ',' || confidence || ',' || COALESCE(project_id, 'NULL') || ',' || scan_reasons"
                   " || ',' || source_session_id || ',' || (approved_at IS NOT NULL) FROM memory_v2_entries ORDER BY id"),
            (std::vector<std::string>{"active,100,NULL,[\"phone\"],s1,1", "active,0,proj,[],s1,1"}));
  // The tombstone holds the entry's revision plus one, 4 + 1 = 5, and the hash of the trimmed
  // content.
  EXPECT_EQ(scalar("SELECT content_hash || ',' || revision FROM memory_v2_tombstones WHERE id = 'e9'"),
            content_hash("text") + ",5");
  EXPECT_EQ(scalar("SELECT COALESCE(entry_id, 'NULL') || metadata FROM memory_v2_journey"), "NULL{}");
}

}  // namespace

/*
 * Sends batches of creates, updates and deletes through the memory core on a real database, then
 * checks both the returned entries and the stored rows. Starting rows are seeded by direct SQL,
 * and the results are read back the same way, so the checks do not rely on the core's own reads. A
 * batch is one unit: when one operation is refused, nothing of the batch may remain. Later steps
 * in a test build on the rows and revisions left by earlier ones, so their order matters.
 */
#include <gtest/gtest.h>

#include "memory_test_support.hpp"
#include "util/uuid.hpp"

namespace {

using namespace orvane::memory;
using orvane::OrvaneError;

class MemoryBatchTest : public orvane::testing::MemoryStoreTest {
 protected:
  // Without an account and profile the batch works in the "__local__" and "default" scope, the
  // same one that seed writes to by default.
  orvane::Result<std::vector<MemoryEntry>> apply(std::vector<MemoryBatchOperation> ops,
                                                 std::optional<std::string> account = std::nullopt,
                                                 std::optional<std::string> profile = std::nullopt) {
    return run(core->apply_batch(std::move(account), std::move(profile), std::move(ops)));
  }
  static MemoryEntryInput create(std::string content) {
    MemoryEntryInput input;
    input.content = std::move(content);
    input.kind = MemoryKind::User;
    return input;
  }
  // The text is pasted behind FROM, so a caller may add a WHERE clause to the table name. The
  // count comes back as text, hence the comparisons with "0" and "3".
  std::string count(const std::string& table) { return scalar("SELECT COUNT(*) FROM " + table); }
};

TEST_F(MemoryBatchTest, CreatesTakeDefaultsAndTheBatchScope) {
  EXPECT_EQ(apply({})->size(), 0u);
  EXPECT_EQ(count("memory_v2_journey"), "0") << "an empty batch records nothing";

  auto active = create("tea");
  active.status = MemoryStatus::Active;
  active.confidence = 250;
  auto low = create("coffee");
  low.confidence = -5;
  low.surface = "local";
  // Results come back in the order of the operations. Content and account are trimmed: "  water  "
  // is stored as "water" and " u1 " as "u1".
  auto made = apply({create("  water  "), active, low}, " u1 ", "p1");
  ASSERT_TRUE(made) << made.error().display();
  ASSERT_EQ(made->size(), 3u);
  const auto& plain = (*made)[0];
  EXPECT_EQ(plain.content, "water");
  EXPECT_EQ(plain.status, MemoryStatus::Pending);
  EXPECT_FALSE(plain.approved_at);
  EXPECT_EQ(plain.confidence, 80);
  EXPECT_EQ(plain.surface, "desktop");
  EXPECT_EQ(plain.provenance, "manual");
  EXPECT_EQ(plain.account_id, "u1");
  EXPECT_EQ(plain.profile_id, "p1");
  EXPECT_EQ(plain.revision, 1);
  EXPECT_TRUE(orvane::util::is_uuid_v4(plain.id));
  // Only the entry created as active gets an approval time; the plain one starts as pending
  // without it.
  EXPECT_TRUE((*made)[1].approved_at);
  // Confidence is clamped to 0 to 100, not refused: 250 becomes 100 and -5 becomes 0, while an
  // unset value becomes 80.
  EXPECT_EQ((*made)[1].confidence, 100);
  EXPECT_EQ((*made)[2].confidence, 0);
  EXPECT_EQ((*made)[2].surface, "local");
  EXPECT_EQ(scalar("SELECT account_id || ',' || profile_id || ',' || metadata FROM memory_v2_journey"
                   " WHERE event_type = 'batch_committed'"),
            "u1,p1,{\"operations\":3}");

  auto none = apply({create("a"), create("a")});
  ASSERT_FALSE(none) << "the uniqueness rule refuses the second";
  EXPECT_EQ(none.error().kind(), OrvaneError::Kind::Storage);
  // Still the three entries of the first batch: the first "a" was valid by itself and was rolled
  // back with the second.
  EXPECT_EQ(count("memory_v2_entries"), "3");

  // All 101 entries have the same content, so the uniqueness rule would refuse them too. The error
  // text shows that the size is checked first.
  std::vector<MemoryBatchOperation> many(101, create("x"));
  EXPECT_EQ(apply(std::move(many)).error().detail(), "单次记忆批处理最多 100 项");
  std::vector<MemoryBatchOperation> hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back(create("item " + std::to_string(i)));
  EXPECT_EQ(apply(std::move(hundred))->size(), 100u);
}

TEST_F(MemoryBatchTest, UpdatesAndDeletesAreCheckedAndAllOrNothing) {
  seed({.id = "e1", .content = "first"});
  seed({.id = "e2", .content = "second", .status = "active"});
  seed({.id = "foreign", .content = "theirs", .account = "u2"});

  struct Case {
    std::string name;
    MemoryBatchOperation op;
    std::string error;
  };
  // Seeded rows have revision 1, so an expected revision of 0 is stale. An update without a
  // revision is refused, while a delete may leave it out.
  const std::vector<Case> cases = {
      {"stale", MemoryEntryUpdate{.id = "e1", .expected_revision = 0}, "记忆批处理存在版本冲突"},
      {"no revision", MemoryEntryUpdate{.id = "e1"}, "批量更新记忆必须携带 expectedRevision"},
      {"foreign update", MemoryEntryUpdate{.id = "foreign", .expected_revision = 1}, "记忆不属于当前账户或 Profile"},
      {"foreign delete", MemoryDelete{.id = "foreign", .permanent = true}, "记忆不属于当前账户或 Profile"},
      {"missing", MemoryDelete{.id = "nope"}, "记忆不存在"},
      {"twice", MemoryDelete{.id = "e1"}, "同一批处理中重复修改记忆 e1"},
      {"injected", MemoryEntryUpdate{.id = "e2", .content = "tool call", .expected_revision = 1},
       "记忆包含提示注入或 Unicode 混淆内容"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MemoryBatchOperation> ops = {create("new one"), MemoryDelete{.id = "e1"}};
    // The delete of e1 stays only for "twice", where the case's own delete is the second change to
    // the same id. Elsewhere it would add an unrelated operation.
    if (c.name != "twice") ops.pop_back();
    ops.push_back(c.op);
    auto result = apply(std::move(ops));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().detail(), c.error);
    EXPECT_EQ(count("memory_v2_entries"), "3") << "the create before it is not stored";
    // e1 must still read "pending" with revision 1, so a refused batch has not touched it either.
    EXPECT_EQ(scalar("SELECT status || revision FROM memory_v2_entries WHERE id = 'e1'"), "pending1");
  }
  EXPECT_EQ(count("memory_v2_journey"), "0");

  // Content is not set here and therefore stays "first". The confidence of 150 is clamped as in a
  // create, and the revision goes from 1 to 2.
  MemoryEntryUpdate keep{.id = "e1", .status = MemoryStatus::Disabled, .confidence = 150, .expected_revision = 1};
  auto done = apply({keep, MemoryDelete{.id = "e2", .permanent = true}});
  ASSERT_TRUE(done) << done.error().display();
  ASSERT_EQ(done->size(), 1u) << "a purged entry is not in the result";
  EXPECT_EQ(done->front().content, "first");
  EXPECT_EQ(done->front().status, MemoryStatus::Disabled);
  EXPECT_EQ(done->front().confidence, 100);
  EXPECT_EQ(done->front().revision, 2);
  // A permanent delete removes the row but leaves a tombstone with the content's hash and the next
  // revision, 1 + 1 = 2.
  EXPECT_EQ(scalar("SELECT content_hash || ',' || revision FROM memory_v2_tombstones WHERE id = 'e2'"),
            content_hash("second") + ",2");
  EXPECT_EQ(count("memory_v2_entries WHERE id = 'e2'"), "0");
  EXPECT_EQ(scalar("SELECT metadata FROM memory_v2_journey"), "{\"operations\":3}");
}

TEST_F(MemoryBatchTest, UpdatesFollowTheEntryEditRules) {
  seed({.id = "e1", .content = "12345"});
  // The capacity is 6 characters and e1 uses 5, so e1 can be activated but leaves room for only
  // one more.
  sql("INSERT INTO memory_v2_settings (account_id, profile_id, user_capacity_chars) VALUES ('__local__', 'default', 6)");

  auto activate = [&](std::string id, std::int64_t revision, MemoryStatus status) {
    return apply({MemoryEntryUpdate{.id = std::move(id), .status = status, .expected_revision = revision}});
  };
  auto deleted = activate("e1", 1, MemoryStatus::Deleted);
  ASSERT_TRUE(deleted) << deleted.error().display();
  EXPECT_TRUE(deleted->front().deleted_at);
  EXPECT_FALSE(deleted->front().approved_at);
  // Activating a deleted entry brings it back: the deletion time is cleared and an approval time
  // is set.
  auto active = activate("e1", 2, MemoryStatus::Active);
  ASSERT_TRUE(active) << active.error().display();
  EXPECT_FALSE(active->front().deleted_at);
  ASSERT_TRUE(active->front().approved_at);
  // A fixed past time makes a rewritten approval visible. Direct SQL leaves the revision alone, so
  // the next update still expects 3.
  sql("UPDATE memory_v2_entries SET approved_at = '2020-01-01 00:00:00' WHERE id = 'e1'");
  auto again = activate("e1", 3, MemoryStatus::Active);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->front().approved_at, "2020-01-01 00:00:00") << "the first approval time stays";

  seed({.id = "e2", .content = "ab"});
  // The limit is enforced on activation: 5 + 2 = 7 characters exceed 6, although e2 could exist as
  // a pending entry.
  EXPECT_EQ(activate("e2", 1, MemoryStatus::Active).error().detail(), "user 记忆容量不足，请先合并或归档旧条目");
  auto soft = apply({MemoryDelete{.id = "e2"}});
  ASSERT_TRUE(soft);
  // Without permanent the entry is only marked and is still returned. Its revision is 2 because
  // the refused activation did not raise it.
  EXPECT_EQ(soft->front().status, MemoryStatus::Deleted);
  EXPECT_EQ(soft->front().revision, 2);
}

}  // namespace

// An entry update that loses a race with another writer: the row changes
// after the revision check, so its UPDATE meets no row; the update must then
// fail and write neither its journey event nor its audit row.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "memory_test_support.hpp"

namespace {

using orvane::memory::MemoryEntryUpdate;

class MemoryEntryRaceTest : public orvane::testing::MemoryStoreTest {};

TEST_F(MemoryEntryRaceTest, AnUpdateWhoseRowChangedMeanwhileFails) {
  seed({.id = "e1", .content = "likes tea"});
  // Another client holds the write lock with the revision already moved on.
  auto other = orvane::storage::testing::open_db(engine->db_path());
  orvane::storage::testing::exec(other, "BEGIN IMMEDIATE; UPDATE memory_v2_entries SET revision = 5 WHERE id = 'e1';");

  MemoryEntryUpdate update;
  update.id = "e1";
  update.confidence = 10;
  update.expected_revision = 1;
  auto pending = std::async(std::launch::async, [&] { return run(core->update_entry_scoped({}, {}, update)); });
  // The update reads revision 1, then waits for the write lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  orvane::storage::testing::exec(other, "COMMIT");

  auto result = pending.get();
  ASSERT_FALSE(result) << "answered success for a change it never made";
  EXPECT_EQ(result.error().kind(), orvane::OrvaneError::Kind::Validation);
  EXPECT_EQ(scalar("SELECT revision || ' ' || confidence FROM memory_v2_entries"), "5 80");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memory_v2_journey"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE action LIKE 'memory.v2.%'"), "0");
}

}  // namespace

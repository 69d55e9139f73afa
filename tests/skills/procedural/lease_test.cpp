/*
 * Exercises the file-based leases that keep two tasks from handling the same key at once.
 * acquire_lease writes the current time in milliseconds into a ".lease" file, a running holder
 * renews it, and releasing the lease removes it. A file whose time is too old or unreadable may be
 * taken over. The tests write such files by hand to simulate stalled owners, and fork processes to
 * race for one.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "skills/procedural/lease.hpp"
#include "skills/procedural/revision.hpp"
#include "skills/skill_test_support.hpp"

namespace orvane::skills::procedural {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

constexpr std::string_view kBusy = "该 Skill 候选正在由另一任务处理。";

class LeaseTest : public testing::SkillDirs {
 protected:
  fs::path lease_file(std::string_view id) const { return review() / "leases" / (std::string(id) + ".lease"); }
};

TEST_F(LeaseTest, StaleOrUnreadableLeasesAreTakenOver) {
  struct Case {
    std::string content;
    bool taken;
  };
  // Text that is no number counts as stale. An age of 301 seconds is stale and one of 240 seconds
  // is not, so the limit lies between them. A time one minute ahead, as from a clock that runs
  // differently, counts as held.
  const std::vector<Case> cases = {
      {"abc", true},
      {std::to_string(now_ms() - 301'000), true},
      {" +" + std::to_string(now_ms() - 301'000) + "\n", true},
      {std::to_string(now_ms() - 240'000), false},
      {std::to_string(now_ms() + 60'000), false},
  };
  for (const auto& c : cases) {
    write_file(lease_file("key"), c.content);
    auto lease = acquire_lease(review(), "key");
    EXPECT_EQ(lease.has_value(), c.taken) << c.content;
    if (c.taken) {
      // A takeover must also replace the old time with its own; otherwise the next caller would
      // find the lease stale again.
      EXPECT_NEAR(std::stoll(read_file(lease_file("key"))), now_ms(), 5'000);
    } else {
      EXPECT_EQ(lease.error(), kBusy);
    }
  }
}

TEST_F(LeaseTest, IdsAreChecked) {
  // An underscore, an empty id, a slash, a dot and a length of 97 are refused. The id becomes part
  // of a file name, where a slash would lead into another folder.
  for (const std::string& id : std::vector<std::string>{"a_b", "", "a/b", "a.b", std::string(97, 'a')})
    EXPECT_EQ(acquire_lease(review(), id), failure("Skill lease ID 无效。")) << id;
  // Output of hash_text must stay within the allowed characters and length, even behind this
  // prefix.
  EXPECT_TRUE(acquire_lease(review(), "idempotency-" + hash_text("k")));
}

TEST_F(LeaseTest, HeldUntilReleasedAndOnlyTheOwnersFileIsRemoved) {
  {
    // The inner block ends this lease, and its destructor has to remove the file checked just
    // after.
    auto first = acquire_lease(review(), "x");
    ASSERT_OK(first);
    EXPECT_EQ(acquire_lease(review(), "x"), failure(std::string(kBusy)));
  }
  EXPECT_FALSE(fs::exists(lease_file("x")));

  // The optional lets the test end the old lease at a chosen moment, after another owner has taken
  // over.
  std::optional<CandidateLease> stalled;
  auto first_y = acquire_lease(review(), "y");
  ASSERT_OK(first_y);
  stalled.emplace(std::move(*first_y));
  write_file(lease_file("y"), "0");  // its owner stalled past the limit
  auto taker = acquire_lease(review(), "y");
  ASSERT_OK(taker);
  // The old owner's release must notice that the file now belongs to the taker. Removing it would
  // let a third caller in while the taker still works.
  stalled.reset();
  EXPECT_TRUE(fs::exists(lease_file("y")));
  EXPECT_EQ(acquire_lease(review(), "y"), failure(std::string(kBusy)));
}

TEST_F(LeaseTest, ARunningOperationKeepsItsLeaseFresh) {
  // With a renewal interval of 20 ms, the 200 ms sleep below leaves room for about ten renewals,
  // of which one is enough to replace the old time.
  auto lease = acquire_lease(review(), "long", std::chrono::milliseconds(20));
  ASSERT_OK(lease);
  // As if six minutes had passed since it was taken.
  write_file(lease_file("long"), std::to_string(now_ms() - 360'000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_NEAR(std::stoll(read_file(lease_file("long"))), now_ms(), 5'000);
  EXPECT_EQ(acquire_lease(review(), "long"), failure(std::string(kBusy)));
}

// Processes that race for one stale lease: exactly one holds it.
TEST_F(LeaseTest, TwoProcessesNeverBothHoldALease) {
  constexpr int kRounds = 20;
  constexpr int kProcesses = 6;
  for (int round = 0; round < kRounds; ++round) {
    // Time 0 is long stale, so the children compete in the takeover itself, where a check followed
    // by a separate write could let two of them win.
    write_file(lease_file("contended"), "0");
    // Every child reports before any lets go, so a late starter never finds
    // the lease released.
    int start[2], results[2], finish[2];
    ASSERT_EQ(::pipe(start), 0);
    ASSERT_EQ(::pipe(results), 0);
    ASSERT_EQ(::pipe(finish), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::close(start[1]);
        ::close(finish[1]);
        // Nothing is ever written to this pipe: the read returns at end of file, once every copy
        // of the write end is closed. That is why the child first closes the copies it inherited
        // through fork.
        char byte;
        (void)::read(start[0], &byte, 1);
        auto lease = acquire_lease(review(), "contended");
        // The byte tells the parent whether this child holds the lease. The exit status is
        // separate: 0 for a holder or a busy answer, 1 for any other error. Leaving through _exit
        // skips destructors, so the holder's file stays and the next round overwrites it.
        char held = lease ? '1' : '0';
        (void)::write(results[1], &held, 1);
        (void)::read(finish[0], &byte, 1);
        ::_exit(lease || lease.error() == kBusy ? 0 : 1);
      }
      children.push_back(pid);
    }
    ::close(start[0]);
    ::close(start[1]);  // all start at once
    ::close(results[1]);
    ::close(finish[0]);
    int holders = 0;
    for (int i = 0; i < kProcesses; ++i) {
      char held = '0';
      // One byte is due from each child. As the parent has closed its own write end, children that
      // die without reporting lead to end of file and a failed assertion, not to an endless wait.
      ASSERT_EQ(::read(results[0], &held, 1), 1);
      holders += held == '1';
    }
    ::close(results[0]);
    ::close(finish[1]);
    for (pid_t pid : children) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(holders, 1) << "round " << round;
  }
}

TEST_F(LeaseTest, RecoveryRemovesOnlyStaleLeases) {
  write_file(lease_file("old"), std::to_string(now_ms() - 301'000));
  write_file(lease_file("young"), std::to_string(now_ms() - 10'000));
  // Its content would be stale as a lease, but the name does not end in ".lease", so the cleanup
  // must leave it alone.
  write_file(review() / "leases" / "other.txt", "0");
  ASSERT_OK(remove_stale_leases(review()));
  EXPECT_FALSE(fs::exists(lease_file("old")));
  EXPECT_TRUE(fs::exists(lease_file("young")));
  EXPECT_TRUE(fs::exists(review() / "leases" / "other.txt"));
}

}  // namespace
}  // namespace orvane::skills::procedural

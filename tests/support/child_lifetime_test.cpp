// The programs a test starts end when the test process is killed, as CTest
// kills it on a time-out: a test process (a child re-run of this binary)
// starts the real orvane binary and a child test, and is then killed.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/binary_runner.hpp"
#include "support/child_test.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace {

constexpr const char* kDirEnv = "ORVANE_TEST_CHILD_LIFETIME_DIR";
constexpr const char* kSleeperEnv = "ORVANE_TEST_CHILD_LIFETIME_SLEEPER";

// Running, not ended and waiting to be reaped.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

TEST(ChildLifetimeSleeper, SleepsUntilKilled) {
  if (std::getenv(kSleeperEnv) == nullptr) GTEST_SKIP() << "runs only as the lifetime test's grandchild";
  std::printf("sleeping\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(120));
}

// Starts the binary and a child test, prints their pids, then waits to be killed.
TEST(ChildLifetimeParent, StartsProgramsAndWaits) {
  const char* dir = std::getenv(kDirEnv);
  if (dir == nullptr) GTEST_SKIP() << "runs only as the lifetime test's child";
  orvane::testing::BinaryRun binary(dir, {}, orvane::testing::headless_env(dir));
  ASSERT_TRUE(binary.wait_for_line("ORVANE_SHELL_URL=")) << binary.err();
  orvane::testing::ChildTest sleeper("ChildLifetimeSleeper.SleepsUntilKilled", {{kSleeperEnv, "1"}});
  ASSERT_TRUE(sleeper.started());
  // Once it has written all it writes before its sleep: a write to the pipe
  // of a parent already gone would end it for another reason.
  while (auto line = sleeper.next_line())
    if (*line == "sleeping") break;
  std::printf("pids %d %d\n", static_cast<int>(binary.pid()), static_cast<int>(sleeper.pid()));
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(120));
}

TEST(ChildLifetimeTest, ProgramsATestStartedEndWhenItIsKilled) {
  orvane::testing::TempDir dir;
  orvane::testing::ChildTest parent("ChildLifetimeParent.StartsProgramsAndWaits", {{kDirEnv, dir.path().string()}});
  ASSERT_TRUE(parent.started());
  int binary = 0, sleeper = 0;
  while (auto line = parent.next_line())
    if (std::sscanf(line->c_str(), "pids %d %d", &binary, &sleeper) == 2) break;
  ASSERT_GT(binary, 0);
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(running(binary));
  EXPECT_TRUE(running(sleeper));

  EXPECT_TRUE(parent.kill());
  EXPECT_TRUE(orvane::testing::eventually([&] { return !running(binary); })) << "the orvane binary outlived its test";
  EXPECT_TRUE(orvane::testing::eventually([&] { return !running(sleeper); })) << "the child test outlived its parent";
  // Nothing of this test stays behind when it fails.
  if (running(binary)) ::kill(-binary, SIGKILL);
  if (running(sleeper)) ::kill(sleeper, SIGKILL);
}

}  // namespace

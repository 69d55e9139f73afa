// Kills a writer process with SIGKILL in the middle of a stream of writes and
// checks that the database opens cleanly with every acknowledged write in it.
// The writer is this test binary re-run on the child test below, which only
// works when ORVANE_STORAGE_CRASH_DIR names its data directory.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "storage/engine.hpp"
#include "storage_test_support.hpp"

extern char** environ;

namespace orvane::storage {
namespace {

namespace wa = write_actor;
using Json = nlohmann::json;

constexpr const char* kDirEnv = "ORVANE_STORAGE_CRASH_DIR";

// Writes forever: single inserts, and every fifth write a three-row
// transaction; each acknowledged write is reported as "ack <first> <count>".
TEST(StorageCrashChild, WriteStream) {
  const char* dir = std::getenv(kDirEnv);
  if (dir == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
  runtime::Runtime rt{2, 1};
  auto engine = testing::run_task(rt, StorageEngine::init(dir));
  ASSERT_TRUE(engine.has_value());
  auto writer = (*engine)->writer();
  auto created = testing::run_task(rt, wa::request<void>(writer, [](wa::Done reply) -> wa::WriteOp {
    return wa::RawSql{"CREATE TABLE IF NOT EXISTS crash_t (n INTEGER PRIMARY KEY, payload TEXT NOT NULL)",
                      std::move(reply)};
  }));
  ASSERT_TRUE(created.has_value());
  std::printf("ready\n");
  std::fflush(stdout);
  const std::string payload(512, 'p');
  for (std::int64_t n = 0;;) {
    const bool batch = n % 5 == 4;
    const std::int64_t rows = batch ? 3 : 1;
    auto written = testing::run_task(rt, wa::request<void>(writer, [&](wa::Done reply) -> wa::WriteOp {
      if (!batch) return wa::ExecRawWithParams{"INSERT INTO crash_t (n, payload) VALUES (?, ?)", {n, payload}, std::move(reply)};
      std::vector<wa::Statement> statements;
      for (std::int64_t i = 0; i < rows; ++i)
        statements.push_back({"INSERT INTO crash_t (n, payload) VALUES (?, ?)", {n + i, payload}});
      return wa::ExecTransaction{std::move(statements), std::move(reply)};
    }));
    if (!written) {
      std::printf("error %s\n", written.error().display().c_str());
      std::fflush(stdout);
      std::abort();
    }
    std::printf("ack %lld %lld\n", static_cast<long long>(n), static_cast<long long>(rows));
    std::fflush(stdout);
    n += rows;
  }
}

std::string self_path() {
  char buffer[4096];
  const auto size = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return size > 0 ? std::string(buffer, static_cast<std::size_t>(size)) : std::string();
}

TEST(StorageCrashTest, EveryAcknowledgedWriteSurvivesASigkill) {
  testing::TempDir dir;
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string exe = self_path();
  std::string filter = "--gtest_filter=StorageCrashChild.WriteStream";
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kDirEnv) + "=" + dir.path().string());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);

  std::set<std::int64_t> acknowledged;
  FILE* lines = fdopen(out[0], "r");
  char line[512];
  // Kill somewhere in the stream; the exact point varies with the machine.
  const std::size_t kill_after = 300 + static_cast<std::size_t>(getpid() % 200);
  while (std::fgets(line, sizeof line, lines) != nullptr) {
    long long first = 0, count = 0;
    if (std::sscanf(line, "ack %lld %lld", &first, &count) == 2) {
      for (long long i = 0; i < count; ++i) acknowledged.insert(first + i);
      if (acknowledged.size() >= kill_after) break;
    }
    ASSERT_EQ(std::string(line).rfind("error", 0), std::string::npos) << line;
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  // Acknowledgements printed between the last read and the kill are still in
  // the pipe; they count too.
  while (std::fgets(line, sizeof line, lines) != nullptr) {
    long long first = 0, count = 0;
    if (std::sscanf(line, "ack %lld %lld", &first, &count) == 2)
      for (long long i = 0; i < count; ++i) acknowledged.insert(first + i);
  }
  std::fclose(lines);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer ended before the kill";
  ASSERT_GE(acknowledged.size(), kill_after);

  runtime::Runtime rt{2, 1};
  auto engine = testing::run_task(rt, StorageEngine::init(dir.path()));
  ASSERT_TRUE(engine.has_value()) << engine.error().display();
  auto lease = testing::run_task(rt, (*engine)->pool().acquire());
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ(testing::scalar(lease->connection(), "PRAGMA integrity_check"), "ok");
  std::set<std::int64_t> stored;
  for (const auto& n : testing::column(lease->connection(), "SELECT n FROM crash_t")) stored.insert(std::stoll(n));
  for (auto n : acknowledged) ASSERT_TRUE(stored.contains(n)) << "acknowledged write " << n << " is missing";
  // The write in flight at the kill may have landed without its acknowledgement.
  EXPECT_LE(stored.size(), acknowledged.size() + 3);
}

}  // namespace
}  // namespace orvane::storage

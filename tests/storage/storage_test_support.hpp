// Helpers of the storage tests: a unique temporary directory per test, a
// runtime to drive coroutines to completion, a log layer that records
// messages, and small read helpers on a direct SQLite connection.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logger.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "runtime/runtime.hpp"
#include "storage/migrations.hpp"
#include "storage/sqlite.hpp"
#include "storage/write_actor.hpp"

namespace orvane::storage::testing {

using orvane::testing::TempDir;

// Runs a task on the runtime and blocks the test thread until it ends.
// Starts a task on the runtime; the future gets its value (T need not be
// default-constructible, unlike co_spawn's own completion).
template <typename T>
std::future<T> start_task(runtime::Runtime& rt, runtime::Task<T> task) {
  auto done = std::make_shared<std::promise<T>>();
  auto future = done->get_future();
  boost::asio::co_spawn(
      rt.executor(),
      [done, task = std::move(task)]() mutable -> runtime::Task<void> { done->set_value(co_await std::move(task)); },
      [done](std::exception_ptr e) {
        if (e) done->set_exception(e);
      });
  return future;
}

template <typename T>
T run_task(runtime::Runtime& rt, runtime::Task<T> task) {
  return start_task(rt, std::move(task)).get();
}

inline void run_task(runtime::Runtime& rt, runtime::Task<void> task) {
  std::promise<void> done;
  auto future = done.get_future();
  boost::asio::co_spawn(rt.executor(), std::move(task), [&](std::exception_ptr e) {
    if (e) done.set_exception(e);
    else done.set_value();
  });
  future.get();
}

// The write actor's after-commit hook for tests: counts commits and holds the
// actor right after the commit numbered `hold_from` (1 is the first) and each
// later one, its change on disk and its answers not yet sent, as a slow
// disk's sync would. Copies share one gate.
class CommitGate {
 public:
  write_actor::AfterCommit hook() const {
    return [state = state_] {
      std::unique_lock lock(state->mutex);
      const int number = ++state->commits;
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return number < state->hold_from; });
    };
  }
  void hold_from(int number) {
    std::lock_guard lock(state_->mutex);
    state_->hold_from = number;
    state_->changed.notify_all();
  }
  // Holds the next commit and every one after it.
  void close() { hold_from(commits() + 1); }
  void open() { hold_from(std::numeric_limits<int>::max()); }
  int commits() const {
    std::lock_guard lock(state_->mutex);
    return state_->commits;
  }
  // Waits, at most `limit`, until `count` commits have happened.
  bool wait_commits(int count, std::chrono::seconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->commits >= count; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    int hold_from = std::numeric_limits<int>::max();
    int commits = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Log messages of the storage code, captured.
inline std::shared_ptr<orvane::testing::LogCapture> record_logs() { return orvane::testing::capture_logs(); }

inline sqlite::Connection open_db(const std::filesystem::path& path) {
  auto conn = sqlite::Connection::open(path, sqlite::OpenMode::ReadWriteCreate);
  EXPECT_TRUE(conn.has_value());
  return std::move(*conn);
}

// First column of every row, as text ("NULL" for NULL).
inline std::vector<std::string> column(sqlite::Connection& conn, std::string_view sql) {
  std::vector<std::string> out;
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt.has_value()) << (stmt ? "" : stmt.error().display());
  if (!stmt) return out;
  while (auto row = stmt->step()) {
    if (!*row) break;
    out.push_back(stmt->column_is_null(0) ? "NULL" : stmt->column_text(0));
  }
  return out;
}

inline std::string scalar(sqlite::Connection& conn, std::string_view sql) {
  auto values = column(conn, sql);
  return values.empty() ? "<no row>" : values.front();
}

inline void exec(sqlite::Connection& conn, std::string_view sql) {
  auto r = conn.execute_script(sql);
  ASSERT_TRUE(r.has_value()) << r.error().display();
}

// The same three on a connection of their own to the database file at `path`.
// The database an earlier build left behind: the scripts of the versions
// `wanted` picks, applied and recorded in list order, nothing else.
template <typename Wanted>
void apply_versions(const std::filesystem::path& path, Wanted wanted) {
  auto conn = open_db(path);
  exec(conn, "CREATE TABLE IF NOT EXISTS _migrations (version TEXT PRIMARY KEY, applied_at TEXT NOT NULL DEFAULT "
             "(datetime('now')))");
  for (const auto& m : migrations::MIGRATIONS()) {
    if (!wanted(m.version)) continue;
    exec(conn, m.script);
    exec(conn, "INSERT INTO _migrations (version) VALUES ('" + std::string(m.version) + "')");
  }
}

inline std::vector<std::string> column(const std::filesystem::path& path, std::string_view sql) {
  auto conn = open_db(path);
  return column(conn, sql);
}
inline std::string scalar(const std::filesystem::path& path, std::string_view sql) {
  auto conn = open_db(path);
  return scalar(conn, sql);
}
inline void exec(const std::filesystem::path& path, std::string_view sql) {
  auto conn = open_db(path);
  exec(conn, sql);
}

}  // namespace orvane::storage::testing

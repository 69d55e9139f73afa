// The memory tests' fixture: a real database file through the real
// migrations, write actor and read pool, a memory core over it, and direct SQL
// to seed rows and read back what the store wrote.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "memory/core.hpp"
#include "storage/engine.hpp"
#include "storage/storage_test_support.hpp"

namespace orvane::testing {

class MemoryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = run(storage::StorageEngine::init(dir.path()));
    ASSERT_TRUE(e.has_value()) << e.error().display();
    engine = *e;
    core = std::make_shared<memory::MemoryCore>(engine->pool(), engine->writer());
  }

  template <typename T>
  T run(runtime::Task<T> task) {
    return storage::testing::run_task(rt, std::move(task));
  }

  void sql(const std::string& text) { storage::testing::exec(engine->db_path(), text); }
  std::string scalar(const std::string& text) { return storage::testing::scalar(engine->db_path(), text); }
  std::vector<std::string> column(const std::string& text) { return storage::testing::column(engine->db_path(), text); }

  struct Seed {
    std::string id;
    std::string content;
    std::string status = "pending";
    std::string kind = "user";
    std::string account = "__local__";
    std::string profile = "default";
    std::string session = "";  // "" stores NULL
    std::string updated_at = "2026-01-01 00:00:00";
    std::string project = "";  // "" stores NULL
    int revision = 1;
  };
  // One entry row as another writer would store it.
  void seed(const Seed& s) {
    std::string session = s.session.empty() ? "NULL" : "'" + s.session + "'";
    std::string project = s.project.empty() ? "NULL" : "'" + s.project + "'";
    sql("INSERT INTO memory_v2_entries (id, account_id, profile_id, kind, status, content, content_hash,"
        " source_session_id, updated_at, project_id, revision) VALUES ('" + s.id + "', '" + s.account + "', '" +
        s.profile + "', '" + s.kind + "', '" + s.status + "', '" + s.content + "', '" +
        memory::content_hash(s.content) + "', " + session + ", '" + s.updated_at + "', " + project + ", " +
        std::to_string(s.revision) + ")");
  }

  runtime::Runtime rt{2, 1};
  storage::testing::TempDir dir;
  std::shared_ptr<storage::StorageEngine> engine;
  std::shared_ptr<memory::MemoryCore> core;
};

}  // namespace orvane::testing

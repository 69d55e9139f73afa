// A command test's base fixture: the real dispatcher with a storage engine on
// a real database file, the call that must reach a command of the table, and
// direct SQL to seed and read the rows the commands write.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ipc/dispatch_harness.hpp"
#include "storage/engine.hpp"
#include "storage/storage_test_support.hpp"

namespace orvane::testing {

class StorageDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = storage::testing::run_task(harness.runtime(), storage::StorageEngine::init(dir.path()));
    ASSERT_TRUE(e.has_value()) << e.error().display();
    engine = *e;
    harness.state.manage<storage::StorageEngine>(engine);
  }

  ipc::Answer call(const std::string& command, ipc::Json args = ipc::Json::object()) {
    auto answer = harness.call(command, std::move(args));
    EXPECT_TRUE(answer.has_value()) << command << " is not in the command table";
    return answer.value_or(ipc::Answer::reject("unknown"));
  }

  void sql(const std::string& text) { storage::testing::exec(engine->db_path(), text); }
  std::string scalar(const std::string& text) { return storage::testing::scalar(engine->db_path(), text); }
  std::vector<std::string> column(const std::string& text) { return storage::testing::column(engine->db_path(), text); }

  storage::testing::TempDir dir;
  DispatchHarness harness;
  std::shared_ptr<storage::StorageEngine> engine;
};

}  // namespace orvane::testing

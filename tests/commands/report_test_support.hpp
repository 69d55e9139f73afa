// The bug report and support tests' fixture: the real dispatcher over a
// settings service and a storage engine on a real database file, a bug
// reporter, and the fake cloud as the settings' cloud address. Tests script
// their own answers first and then call cloud.serve_support_paths() for the rest.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "commands/auth_test_support.hpp"
#include "storage/engine.hpp"
#include "storage/storage_test_support.hpp"

namespace orvane::testing {

// The account fixture, with the storage engine placed for the report commands.
class ReportTest : public AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    harness.state.manage<storage::StorageEngine>(engine);
  }

  void exec(const std::string& sql) {
    auto conn = storage::testing::open_db(engine->db_path());
    storage::testing::exec(conn, sql);
  }

  // Waits for background submissions to reach the cloud.
  std::vector<http::ServerRequest> wait_for(std::string_view method, std::string_view path, std::size_t count) {
    for (int i = 0; i < 500; ++i) {
      auto seen = cloud.requests(method, path);
      if (seen.size() >= count) return seen;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cloud.requests(method, path);
  }
};

}  // namespace orvane::testing

// The bug report and support tests' fixture: the real dispatcher over a
// settings service and a storage engine on a real database file, a bug
// reporter, and the fake cloud as the settings' cloud address. Tests script
// their own answers first and then call cloud.serve_support_paths() for the rest.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "bug_report/reporter.hpp"
#include "commands/auth_test_support.hpp"
#include "config/config_service.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/memory_credential_store.hpp"
#include "ipc/dispatch_harness.hpp"
#include "storage/engine.hpp"
#include "storage/storage_test_support.hpp"

namespace orvane::testing {

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::install(logging::Filter::parse_or_default("info"), {events});
    auto e = storage::testing::run_task(harness.runtime(), storage::StorageEngine::init(dir.path()));
    ASSERT_TRUE(e.has_value()) << e.error().display();
    engine = *e;
    auto tokens = std::make_shared<config::token_store::AuthTokenStore>(credentials);
    auto s = storage::testing::run_task(
        harness.runtime(), config::ConfigService::load_with_token_store(engine->pool(), engine->writer(), tokens));
    ASSERT_TRUE(s.has_value());
    cfg = *s;
    harness.state.manage<config::ConfigService>(cfg);
    harness.state.manage<storage::StorageEngine>(engine);
    harness.state.manage<bug_report::BugReporter>(reporter);
    edit([&](auto& settings) { settings.orvane_proxy_url = cloud.base_url(); });
  }

  void TearDown() override { logging::install(logging::Filter::parse_or_default("info"), {}); }

  ipc::Answer call(const std::string& command, ipc::Json args = ipc::Json::object()) {
    auto answer = harness.call(command, std::move(args));
    EXPECT_TRUE(answer.has_value()) << command << " is not in the command table";
    return answer.value_or(ipc::Answer::reject("unknown"));
  }

  template <typename T>
  T run(runtime::Task<T> task) {
    return storage::testing::run_task(harness.runtime(), std::move(task));
  }

  void edit(const std::function<void(config::settings::AppSettings&)>& change) {
    auto s = cfg->get();
    change(s);
    auto saved = run(cfg->update(std::move(s)));
    ASSERT_TRUE(saved.has_value()) << saved.error().display();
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

  DispatchHarness harness;
  storage::testing::TempDir dir;
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  std::shared_ptr<MemoryCredentialStore> credentials = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<storage::StorageEngine> engine;
  std::shared_ptr<config::ConfigService> cfg;
  std::shared_ptr<bug_report::BugReporter> reporter = bug_report::BugReporter::create("1.0.0-test");
  fakes::FakeCloud cloud{harness.runtime().executor()};
};

}  // namespace orvane::testing

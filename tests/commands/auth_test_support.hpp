// The account tests' fixture: the real dispatcher over a settings service on a
// real database file (tokens in the in-memory credential store), a bug
// reporter, and the fake cloud as the settings' cloud address. Fault events
// are kept so a test can check the operation and source kind of a fault.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bug_report/reporter.hpp"
#include "auth/session_state.hpp"
#include "config/config_service.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/memory_credential_store.hpp"
#include "ipc/dispatch_harness.hpp"
#include "logging/logger.hpp"
#include "storage/engine.hpp"
#include "storage/storage_test_support.hpp"

namespace orvane::testing {

// Every log event, its fields as text.
class EventLog final : public logging::Layer {
 public:
  struct Entry {
    logging::Level level;
    std::string message;
    std::map<std::string, std::string> fields;
  };
  void on_event(const logging::Event& event) override {
    Entry entry{event.level, std::string(event.message), {}};
    for (const auto& f : event.fields) entry.fields[std::string(f.name)] = logging::field_text(f.value);
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<Entry> with_message(std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::vector<Entry> out;
    for (const auto& e : entries_)
      if (e.message == message) out.push_back(e);
    return out;
  }
  // The last "desktop operation failed" event.
  std::map<std::string, std::string> last_fault() const {
    auto faults = with_message("desktop operation failed");
    return faults.empty() ? std::map<std::string, std::string>{} : faults.back().fields;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

class AuthTest : public ::testing::Test {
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
    harness.state.manage<bug_report::BugReporter>(reporter);
    auto settings = cfg->get();
    settings.orvane_proxy_url = cloud.base_url();
    save(settings);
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

  config::settings::AppSettings settings() const { return cfg->get(); }
  void save(config::settings::AppSettings s) {
    auto saved = run(cfg->update(std::move(s)));
    ASSERT_TRUE(saved.has_value()) << saved.error().display();
  }
  void edit(const std::function<void(config::settings::AppSettings&)>& change) {
    auto s = settings();
    change(s);
    save(std::move(s));
  }

  // A stored sign-in whose access token expires at `exp`.
  void signed_in(std::int64_t exp, std::string user_id = "user-1") {
    edit([&](auto& s) {
      s.device_token = fakes::FakeCloud::jwt({{"sub", user_id}, {"exp", exp}});
      s.refresh_token = "refresh-0";
      s.access_token_expires_at = exp;
      s.auth_session_expires_at = orvane::auth::now_unix_seconds() + 86400;
      s.user_id = user_id;
      s.user_email = "user@example.test";
    });
  }

  // The settings text as the database holds it.
  std::string stored_settings_text() {
    auto conn = storage::testing::open_db(engine->db_path());
    return storage::testing::scalar(conn, "SELECT config FROM node_config WHERE node_id = '__app__'");
  }
  // Every later settings save fails in the database.
  void refuse_settings_writes() {
    auto conn = storage::testing::open_db(engine->db_path());
    for (const char* when : {"INSERT", "UPDATE"})
      storage::testing::exec(conn, std::string("CREATE TRIGGER refuse_") + when + " BEFORE " + when +
                                       " ON node_config BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }

  // For a call refused by the argument reading: the validation fault the page
  // gets, and the reason the log keeps ("" when either is missing).
  std::string argument_refusal(const ipc::Answer& answer) const {
    if (fault_code(answer) != "OVX-FILE-4003") return "";
    auto logged = events->with_message("页面参数无效");
    return logged.empty() ? "" : logged.back().fields["reason"];
  }

  static std::string fault_code(const ipc::Answer& answer) {
    EXPECT_FALSE(answer.ok) << answer.value.dump();
    return answer.value.is_object() && answer.value.contains("code") ? answer.value["code"].get<std::string>() : "";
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

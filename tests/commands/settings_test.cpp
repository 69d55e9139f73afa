// The settings commands through the real dispatcher, over a settings service
// on a real database file and the in-memory credential store.
#include <gtest/gtest.h>

#include <limits>

#include "commands/settings.hpp"
#include "config/config_service.hpp"
#include "fakes/memory_credential_store.hpp"
#include "ipc/dispatch_harness.hpp"
#include "logging/logger.hpp"
#include "storage/engine.hpp"
#include "storage/storage_test_support.hpp"

namespace {

using orvane::OrvaneError;
using orvane::config::ConfigService;
using orvane::config::settings::AppSettings;
using orvane::ipc::Json;
namespace st = orvane::storage::testing;

// Keeps the fields of the fault events.
class FaultEvents final : public orvane::logging::Layer {
 public:
  // Copies names and values into strings, because the kept maps outlive the event. Events with
  // another message are ignored, so the tests can count faults without being upset by ordinary log
  // lines.
  void on_event(const orvane::logging::Event& event) override {
    if (event.message != "desktop operation failed") return;
    std::map<std::string, std::string> fields;
    for (const auto& f : event.fields) fields[std::string(f.name)] = orvane::logging::field_text(f.value);
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(fields));
  }
  // Returns a copy taken under the lock, so a test can index and change it while further events
  // arrive.
  std::vector<std::map<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::map<std::string, std::string>> events_;
};

// Runs get_settings and save_settings against a real ConfigService and compares three views: the
// answer for the page, the service's own record and the logged fault events. SetUp has to go in
// order, since the service needs the engine's pool and writer and the commands need the service in
// the harness state. A test usually reads the page's record, changes a few fields and saves it,
// and the revision in that record decides whether the save is accepted.
class SettingsCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before the engine and the service are built, so faults raised from here on reach
    // this test's own layer.
    orvane::logging::install(orvane::logging::Filter::parse_or_default("info"), {faults});
    auto e = st::run_task(harness.runtime(), orvane::storage::StorageEngine::init(dir.path()));
    ASSERT_TRUE(e.has_value()) << e.error().display();
    engine = *e;
    auto tokens = std::make_shared<orvane::config::token_store::AuthTokenStore>(credentials);
    auto s = st::run_task(harness.runtime(),
                          ConfigService::load_with_token_store(engine->pool(), engine->writer(), tokens));
    ASSERT_TRUE(s.has_value());
    service = *s;
    harness.state.manage<ConfigService>(service);
  }

  orvane::ipc::Answer call(const std::string& command, Json args = Json::object()) {
    auto answer = harness.call(command, std::move(args));
    EXPECT_TRUE(answer.has_value()) << command << " is not in the command table";
    // The ASSERT macros cannot be used in a function that returns a value, so a missing command is
    // recorded as a failure above and a rejection stands in for the answer.
    return answer.value_or(orvane::ipc::Answer::reject("unknown"));
  }
  Json settings_from_page() {
    auto answer = call("get_settings");
    EXPECT_TRUE(answer.ok) << answer.value;
    // Goes through text to turn the ordered answer into a plain Json value that the tests can edit
    // and send back.
    return Json::parse(answer.value.dump());
  }
  orvane::ipc::Answer save(const Json& settings) { return call("save_settings", Json{{"settings", settings}}); }

  // A signed-in account, as the account flows would store it.
  void sign_in() {
    // Starts from the current record so that its revision matches; the update itself then raises
    // the stored revision.
    AppSettings record = service->get();
    record.device_token = "access";
    record.refresh_token = "refresh";
    record.access_token_expires_at = 1'800'000'000;
    record.auth_session_expires_at = 1'900'000'000;
    record.user_email = "user@example.test";
    record.user_id = "user-1";
    record.display_name = "Name";
    record.display_name_confirmed_at = "2026-01-01T00:00:00Z";
    ASSERT_TRUE(st::run_task(harness.runtime(), service->update(record)).has_value());
  }

  static void expect_nothing_hidden(const orvane::ipc::AnswerJson& value) {
    // The install id is blanked to an empty string while the others are null. The value is const,
    // so each key has to be present in the answer: indexing a const Json by a missing key is not
    // allowed.
    EXPECT_EQ(value["install_id"], "");
    for (const char* key : {"device_token", "refresh_token", "access_token_expires_at", "auth_session_expires_at",
                            "user_id"})
      EXPECT_TRUE(value[key].is_null()) << key;
  }

  // Members are destroyed in reverse order, so the fixture's handles on the service and the engine
  // are released before the temporary folder and the harness with its runtime.
  orvane::testing::DispatchHarness harness;
  st::TempDir dir;
  std::shared_ptr<FaultEvents> faults = std::make_shared<FaultEvents>();
  std::shared_ptr<orvane::testing::MemoryCredentialStore> credentials =
      std::make_shared<orvane::testing::MemoryCredentialStore>();
  std::shared_ptr<orvane::storage::StorageEngine> engine;
  std::shared_ptr<ConfigService> service;
};

TEST_F(SettingsCommandsTest, AFreshInstallationShowsTheDefaultsWithoutItsId) {
  auto answer = call("get_settings");
  ASSERT_TRUE(answer.ok);
  // The count catches a field newly added to the answer, so whoever adds one has to decide whether
  // the page may see it.
  EXPECT_EQ(answer.value.size(), 26u);
  EXPECT_EQ(answer.value.begin().key(), "settings_revision");
  EXPECT_EQ(answer.value["settings_revision"], 0);
  EXPECT_EQ(answer.value["locale"], "zh-CN");
  EXPECT_EQ(answer.value["max_concurrent_nodes"], 16);
  EXPECT_EQ(answer.value["agent_permission_mode"], "full_access");
  expect_nothing_hidden(answer.value);
}

TEST_F(SettingsCommandsTest, ASignedInAccountShowsOnlyItsPublicFields) {
  sign_in();
  auto answer = call("get_settings");
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.value["user_email"], "user@example.test");
  EXPECT_EQ(answer.value["display_name"], "Name");
  EXPECT_EQ(answer.value["display_name_confirmed_at"], "2026-01-01T00:00:00Z");
  // The same check as on a fresh installation, but here the tokens, expiries and user id really
  // hold values, so the nulls prove that they are masked.
  expect_nothing_hidden(answer.value);
}

TEST_F(SettingsCommandsTest, SavingKeepsWhatTheBackEndOwns) {
  sign_in();
  // Taken after the sign-in, so the comparisons below start from a record with real tokens and an
  // already raised revision.
  AppSettings before = service->get();
  Json page = settings_from_page();
  page["locale"] = "en-US";
  page["display_name"] = "New name";
  page["onboarding_completed"] = true;
  page["agent_permission_mode"] = "custom";
  page["max_concurrent_nodes"] = 4u;
  // Back-end fields the page tries to change are dropped silently.
  page["currency"] = "EUR";
  page["orvane_proxy_url"] = "https://attacker.example.test";
  page["user_email"] = "other@example.test";
  page["user_id"] = "someone-else";
  page["install_id"] = "00000000-0000-4000-8000-000000000000";
  page["device_token"] = "forged";
  page["refresh_token"] = "forged";
  page["access_token_expires_at"] = 1;

  auto answer = save(page);
  // The save succeeds despite the fields the page does not own; they are ignored and do not cause
  // a refusal.
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["settings_revision"], before.settings_revision + 1);
  EXPECT_EQ(answer.value["locale"], "en-US");
  EXPECT_EQ(answer.value["currency"], "USD");
  expect_nothing_hidden(answer.value);

  // The answer masks the hidden fields, so whether they survived can only be seen in the service's
  // own record and, for the device token, in the credential store.
  AppSettings after = service->get();
  EXPECT_EQ(after.locale, "en-US");
  EXPECT_EQ(after.display_name, "New name");
  EXPECT_TRUE(after.onboarding_completed);
  EXPECT_EQ(after.agent_permission_mode, orvane::chat::ChatPermissionMode::Custom);
  EXPECT_EQ(after.max_concurrent_nodes, 4u);
  EXPECT_EQ(after.currency, before.currency);
  EXPECT_EQ(after.orvane_proxy_url, before.orvane_proxy_url);
  EXPECT_EQ(after.user_email, before.user_email);
  EXPECT_EQ(after.user_id, before.user_id);
  EXPECT_EQ(after.install_id, before.install_id);
  EXPECT_EQ(after.device_token, "access");
  EXPECT_EQ(after.refresh_token, "refresh");
  EXPECT_EQ(after.access_token_expires_at, before.access_token_expires_at);
  EXPECT_EQ(credentials->peek("orvane.auth.v2", "device_token"), "access");
}

TEST_F(SettingsCommandsTest, ASecondIdenticalSaveIsAValidationFault) {
  Json page = settings_from_page();
  ASSERT_TRUE(save(page).ok);
  // The page still carries revision 0 while the first save has moved the stored one to 1, so even
  // identical content is refused.
  auto second = save(page);
  ASSERT_FALSE(second.ok);
  EXPECT_EQ(second.value["code"], "OVX-FILE-4003");
  // The internal reason stays out of the answer. The page gets a code and an incident id, and the
  // same id in the log entry ties the two together.
  EXPECT_EQ(second.value.dump().find("settings_revision_conflict"), std::string::npos);
  auto events = faults->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["operation"], "settings.save");
  EXPECT_EQ(events[0]["source_kind"], "validation");
  EXPECT_EQ(events[0]["incident_id"], second.value["incidentId"]);
  EXPECT_EQ(service->get().settings_revision, 1u);
}

TEST_F(SettingsCommandsTest, AStorageFailureCarriesItsSqliteCode) {
  auto conn = st::open_db(dir.path() / "orvane.db");
  // The trigger is added over a second connection and makes the service's write to node_config
  // fail inside SQLite. The extended code is 19 + 7 * 256 = 1811, so the test also shows that the
  // code is not cut down to the plain 19.
  st::exec(conn, "CREATE TRIGGER refuse BEFORE INSERT ON node_config BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto answer = save(settings_from_page());
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value["code"], "OVX-STORAGE-4103");
  auto events = faults->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["source_kind"], "storage");
  EXPECT_EQ(events[0]["sqlite_code"], "1811");  // SQLITE_CONSTRAINT_TRIGGER
}

TEST_F(SettingsCommandsTest, UnreadableRecordsAreRefusedBeforeTheServiceIsAsked) {
  Json page = settings_from_page();
  page.erase("max_concurrent_nodes");
  auto answer = save(page);
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value["code"], "OVX-FILE-4003");

  page = settings_from_page();
  page["agent_permission_mode"] = "root";
  EXPECT_EQ(save(page).value["code"], "OVX-FILE-4003");
  EXPECT_EQ(call("save_settings").value["code"], "OVX-FILE-4003");
  EXPECT_EQ(service->get().settings_revision, 0u);
  auto events = faults->events();
  ASSERT_EQ(events.size(), 3u);
  for (auto& event : events) {
    // The operation is not settings.save, so the missing member, the unknown mode and the absent
    // settings argument are all refused while the arguments are read.
    EXPECT_EQ(event["operation"], "desktop.ipc.arguments");
    EXPECT_EQ(event["source_kind"], "validation");
  }
}

TEST_F(SettingsCommandsTest, FieldsOutOfBoundsAreRefusedAndNothingIsStored) {
  const std::string ten_mb(10 * 1024 * 1024, 'x');
  struct Case {
    const char* field;
    Json value;
    bool ok;
  };
  // Limits come in pairs where possible: 32 characters pass for the date format and 33 do not, 200
  // and 201 for the display name, 64 and 65 for the nodes. The length 7 is needed because the text
  // contains a NUL, at which a plain literal would end as "YYYY". A tab is allowed in a display
  // name, other control characters such as \x01 are not.
  const Case cases[] = {
      {"locale", ten_mb, false},
      {"locale", "fr-FR", false},
      {"locale", "en-US", true},
      {"date_format", std::string("YYYY\0MM", 7), false},
      {"date_format", std::string(33, 'Y'), false},
      {"date_format", "", false},
      {"date_format", std::string(32, 'Y'), true},
      {"number_separator", "", false},
      {"number_separator", "\u00a0\u00a0\u00a0\u00a0\u00a0", false},
      {"number_separator", "\u2009", true},
      {"decimal_separator", "\n", false},
      {"display_name", std::string(201, 'n'), false},
      {"display_name", "名字\x01", false},
      {"display_name", "名\t字", true},
      {"display_name", std::string(200, 'n'), true},
      {"onboarding_role", ten_mb, false},
      {"onboarding_first_action", "line\nbreak", false},
      {"max_concurrent_nodes", 0, false},
      {"max_concurrent_nodes", 4294967295u, false},
      {"max_concurrent_nodes", 65, false},
      {"max_concurrent_nodes", 64, true},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters, since two rows hold 10 MB of text.
    SCOPED_TRACE(std::string(c.field) + " " + c.value.dump().substr(0, 40));
    // Read anew for each row, because an accepted row raises the revision and a page from an
    // earlier round would then be refused for that reason instead.
    auto before = service->get();
    Json page = settings_from_page();
    page[c.field] = c.value;
    auto answer = save(page);
    EXPECT_EQ(answer.ok, c.ok) << answer.value.dump().substr(0, 200);
    if (c.ok) continue;
    EXPECT_EQ(answer.value["code"], "OVX-FILE-4003");
    EXPECT_EQ(faults->events().back()["source_kind"], "validation");
    // Compares the whole record, revision included, so a partly applied save would show.
    EXPECT_EQ(service->get(), before);
  }
}

TEST_F(SettingsCommandsTest, ARecordWithoutARevisionSavesOnlyOnRevisionZero) {
  Json page = settings_from_page();
  // A missing revision is read as 0, which matches a fresh store. The first save moves it to 1, so
  // the same record is refused the second time.
  page.erase("settings_revision");
  page.erase("install_id");
  auto first = save(page);
  ASSERT_TRUE(first.ok) << first.value;
  EXPECT_EQ(first.value["settings_revision"], 1);
  EXPECT_FALSE(save(page).ok);
}

TEST_F(SettingsCommandsTest, BothCommandsNeedTheService) {
  // This harness has no service in its state. The settings argument is still a valid record, so
  // the failure code comes from the missing service and not from the argument check.
  orvane::testing::DispatchHarness bare;
  for (const char* command : {"get_settings", "save_settings"}) {
    auto answer = bare.call(command, Json{{"settings", settings_from_page()}});
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->value["code"], "OVX-CORE-9001");
  }
}

TEST(SqliteErrorCodeTest, OnlyStorageErrorsFromSqliteHaveACode) {
  using orvane::commands::settings::sqlite_error_code;
  EXPECT_EQ(sqlite_error_code(OrvaneError::storage(1811, "x")), 1811);
  EXPECT_EQ(sqlite_error_code(OrvaneError::storage(5, "busy")), 5);
  // Zero marks a storage error that did not come from SQLite, so it yields no code and is not
  // reported as 0.
  EXPECT_EQ(sqlite_error_code(OrvaneError::storage(0, "no SQLite code")), std::nullopt);
  EXPECT_EQ(sqlite_error_code(OrvaneError::validation("settings_revision_conflict")), std::nullopt);
  EXPECT_EQ(sqlite_error_code(OrvaneError::write_actor_closed()), std::nullopt);
}

}  // namespace

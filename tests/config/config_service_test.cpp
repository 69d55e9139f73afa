// The settings service on a real database file in a unique temporary
// directory, with the in-memory credential store standing in for the OS one.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "config/config_service.hpp"
#include "fakes/memory_credential_store.hpp"
#include "logging/logger.hpp"
#include "storage/engine.hpp"
#include "storage/storage_test_support.hpp"

namespace {

using orvane::OrvaneError;
using orvane::Result;
using orvane::config::AccountTokens;
using orvane::config::ConfigService;
using orvane::config::settings::AppSettings;
using orvane::config::token_store::AuthTokenStore;
using orvane::testing::MemoryCredentialStore;
namespace st = orvane::storage::testing;
namespace wa = orvane::storage::write_actor;
using nlohmann::json;

// The service name the account's tokens are filed under; the tests use it to look into the
// credential store past the settings service.
constexpr const char* kService = "orvane.auth.v2";

// Keeps every event with its fields as text.
class EventLog final : public orvane::logging::Layer {
 public:
  struct Entry {
    orvane::logging::Level level;
    std::string target;
    std::string message;
    std::map<std::string, std::string> fields;
  };
  // The event's names and texts are copied into owned strings, so an entry stays valid after the
  // call. The entry is built before the lock is taken, which is then held just for the append.
  void on_event(const orvane::logging::Event& event) override {
    Entry entry{event.level, std::string(event.target), std::string(event.message), {}};
    for (const auto& f : event.fields) entry.fields[std::string(f.name)] = orvane::logging::field_text(f.value);
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  // Returns a copy made under the lock, so a test can walk the entries while other threads go on
  // logging.
  std::vector<Entry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// Every test gets its own folder, database, runtime and credential store. Calling load again on
// the same fixture plays the part of a restart: the new service shares the database and tokens
// with the old one but none of its cached settings.
class ConfigServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = st::run_task(rt, orvane::storage::StorageEngine::init(dir.path()));
    ASSERT_TRUE(e.has_value()) << e.error().display();
    engine = *e;
    // The "info" filter lets warnings through to the event log, which the tests read to see what
    // was reported.
    orvane::logging::install(orvane::logging::Filter::parse_or_default("info"), {events});
  }

  Result<std::shared_ptr<ConfigService>> load() {
    return st::run_task(rt, ConfigService::load_with_token_store(engine->pool(), engine->writer(), tokens));
  }
  // A failed load is recorded as a test failure and gives a null pointer.
  std::shared_ptr<ConfigService> loaded() {
    auto service = load();
    EXPECT_TRUE(service.has_value()) << service.error().display();
    return service.value_or(nullptr);
  }
  Result<AppSettings> update(ConfigService& service, AppSettings record) {
    return st::run_task(rt, service.update(std::move(record)));
  }

  // The stored row's JSON, or nullopt when there is none.
  std::optional<json> stored() {
    // Reads the row through a pooled connection and not through the service, so the tests can
    // compare what is stored with what is cached.
    auto lease = st::run_task(rt, engine->pool().acquire());
    EXPECT_TRUE(lease.has_value());
    auto text = st::column(lease->connection(), "SELECT config FROM node_config WHERE node_id = '__app__'");
    if (text.empty()) return std::nullopt;
    return json::parse(text.front());
  }
  void write_row(const std::string& config) {
    // The write goes through the engine's own writer. The lambda may capture by reference because
    // run_task waits for the result before this function returns.
    auto written = st::run_task(rt, wa::request<void>(engine->writer(), [&](wa::Done reply) -> wa::WriteOp {
      return wa::ExecRawWithParams{"INSERT OR REPLACE INTO node_config (node_id, config) VALUES ('__app__', ?)",
                                   {json(config)}, std::move(reply)};
    }));
    ASSERT_TRUE(written.has_value()) << written.error().display();
  }
  // A stored record as an older version wrote it, tokens in the JSON.
  void write_legacy_row(std::uint64_t revision, std::optional<std::string> device, std::optional<std::string> refresh) {
    // The plain record writer leaves tokens in the text, which the service's own update does not,
    // so this is how a row with tokens inside is made. With both tokens empty it also serves to
    // plant a chosen revision.
    AppSettings legacy = AppSettings::defaults();
    legacy.settings_revision = revision;
    legacy.device_token = std::move(device);
    legacy.refresh_token = std::move(refresh);
    write_row(orvane::config::settings::write_json_text(legacy).value());
  }

  std::vector<EventLog::Entry> warnings() const {
    std::vector<EventLog::Entry> out;
    for (auto& e : events->entries())
      if (e.level == orvane::logging::Level::Warn) out.push_back(e);
    return out;
  }

  // Members are destroyed in reverse order, so the engine goes before the runtime it ran on, and
  // the folder goes last, once the engine member has let go of the database files in it.
  st::TempDir dir;
  orvane::runtime::Runtime rt{2, 1};
  std::shared_ptr<orvane::storage::StorageEngine> engine;
  std::shared_ptr<MemoryCredentialStore> credentials = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<AuthTokenStore> tokens = std::make_shared<AuthTokenStore>(credentials);
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
};

// Loading alone must not write. The defaults live in the cache at revision 0, and the first update
// creates the row at revision 1.
TEST_F(ConfigServiceTest, AFreshDatabaseGetsDefaultsThatTheFirstUpdateStores) {
  auto service = loaded();
  ASSERT_TRUE(service);
  AppSettings first = service->get();
  EXPECT_EQ(first.settings_revision, 0u);
  EXPECT_EQ(first.locale, "zh-CN");
  EXPECT_FALSE(stored().has_value()) << "nothing is stored at load";
  // This second load finds no row either, so it makes its own defaults with another random id.
  // After the update below, a reload gives back the saved id.
  EXPECT_NE(loaded()->get().install_id, first.install_id) << "until stored, every start makes a new install id";

  AppSettings change = first;
  change.locale = "en-US";
  auto saved = update(*service, change);
  ASSERT_TRUE(saved.has_value()) << saved.error().display();
  EXPECT_EQ(saved->settings_revision, 1u);
  EXPECT_EQ(saved->locale, "en-US");
  EXPECT_EQ(service->get(), *saved);
  // Row and returned record can be compared whole here because no tokens are set; with tokens the
  // two would differ.
  EXPECT_EQ(*stored(), json::parse(orvane::config::settings::write_json_text(*saved).value()));

  // A new service reads back what was stored.
  auto again = loaded();
  EXPECT_EQ(again->get(), *saved);
}

// An update is accepted only when the record carries the current revision. The copy holds 0, the
// first update raises the service to 1, and the second still brings 0, so it is refused before the
// cache or the row changes.
TEST_F(ConfigServiceTest, TheSecondUpdateFromOneCopyConflictsAndChangesNothing) {
  auto service = loaded();
  AppSettings copy = service->get();
  copy.locale = "en-US";
  ASSERT_TRUE(update(*service, copy).has_value());
  // Taken after the first update, so the comparison at the end proves that the refused one wrote
  // nothing.
  auto row = stored();

  copy.locale = "fr-FR";
  auto second = update(*service, copy);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), OrvaneError::Kind::Validation);
  EXPECT_EQ(second.error().detail(), "settings_revision_conflict");
  EXPECT_EQ(service->get().locale, "en-US");
  EXPECT_EQ(service->get().settings_revision, 1u);
  EXPECT_EQ(stored(), row);
}

// One more step from the largest 64-bit value would wrap to 0, and then older copies could match
// again. The revision stays put instead, and the second pass shows that updates are still accepted
// there.
TEST_F(ConfigServiceTest, TheRevisionStaysAtItsLargestValue) {
  write_legacy_row(std::numeric_limits<std::uint64_t>::max(), std::nullopt, std::nullopt);
  auto service = loaded();
  for (int i = 0; i < 2; ++i) {
    auto saved = update(*service, service->get());
    ASSERT_TRUE(saved.has_value()) << saved.error().display();
    EXPECT_EQ(saved->settings_revision, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ((*stored())["settings_revision"], std::numeric_limits<std::uint64_t>::max());
  }
}

TEST_F(ConfigServiceTest, TokensGoToTheCredentialStoreAndNeverIntoTheStoredJson) {
  auto service = loaded();
  AppSettings signed_in = service->get();
  signed_in.device_token = "access-1";
  signed_in.refresh_token = "refresh-1";
  auto saved = update(*service, signed_in);
  ASSERT_TRUE(saved.has_value());
  // The returned record and the cache keep the tokens for use in this run; only the stored JSON
  // has them blanked to null.
  EXPECT_EQ(saved->device_token, "access-1");
  EXPECT_EQ(service->get().refresh_token, "refresh-1");
  EXPECT_EQ((*stored())["device_token"], nullptr);
  EXPECT_EQ((*stored())["refresh_token"], nullptr);
  EXPECT_EQ(credentials->peek(kService, "device_token"), "access-1");
  EXPECT_EQ(credentials->peek(kService, "refresh_token"), "refresh-1");
  EXPECT_EQ(loaded()->get().device_token, "access-1") << "a restart finds the tokens in the credential store";

  // Signing out: null deletes the item and stores null; an empty token
  // deletes it too and is stored as the empty text.
  AppSettings signed_out = service->get();
  // One token is cleared with null and the other with empty text, to show that both delete the
  // credential item but leave different values in the JSON.
  signed_out.device_token = std::nullopt;
  signed_out.refresh_token = "";
  saved = update(*service, signed_out);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(credentials->peek(kService, "device_token"), std::nullopt);
  EXPECT_EQ(credentials->peek(kService, "refresh_token"), std::nullopt);
  EXPECT_EQ((*stored())["device_token"], nullptr);
  EXPECT_EQ((*stored())["refresh_token"], "");
  EXPECT_EQ(service->get().device_token, std::nullopt);
}

// Moving the token rewrites the row, and that counts as a change: revision 7 becomes 8 in both the
// cache and the row. The credential store was empty beforehand, which is what lets the JSON token
// be used.
TEST_F(ConfigServiceTest, ALegacyTokenInTheJsonMovesIntoTheCredentialStoreAtLoad) {
  write_legacy_row(7, std::nullopt, "legacy-refresh");
  auto service = loaded();
  EXPECT_EQ(service->get().refresh_token, "legacy-refresh");
  EXPECT_EQ(service->get().settings_revision, 8u);
  EXPECT_EQ(credentials->peek(kService, "refresh_token"), "legacy-refresh");
  auto row = stored();
  EXPECT_EQ((*row)["refresh_token"], nullptr);
  EXPECT_EQ((*row)["settings_revision"], 8u);
}

// Setting the JSON field to null is not enough for this test. SQLite can keep old content in free
// space of the main file or in the write-ahead log, so the raw bytes of both are searched for the
// token.
TEST_F(ConfigServiceTest, AMovedLegacyTokenIsGoneFromTheDatabaseFiles) {
  // A long, distinctive text, so that a match in the raw bytes can only be this token.
  const std::string token = "legacy-refresh-0123456789-unique";
  write_legacy_row(7, std::nullopt, token);
  auto service = loaded();
  ASSERT_EQ(credentials->peek(kService, "refresh_token"), token);
  for (const char* name : {"orvane.db", "orvane.db-wal"}) {
    std::ifstream in(dir.path() / name, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(bytes.find(token), std::string::npos) << name << " still holds the token";
  }
}

// Both places hold a device token. The credential store's copy is used, and since nothing had to
// be moved, the row stays as it was and the revision remains 7.
TEST_F(ConfigServiceTest, TheCredentialStoresTokenWinsAndNothingIsStoredAtLoad) {
  write_legacy_row(7, "json-access", std::nullopt);
  credentials->put(kService, "device_token", "keyring-access");
  auto row = stored();
  auto service = loaded();
  EXPECT_EQ(service->get().device_token, "keyring-access");
  EXPECT_EQ(service->get().settings_revision, 7u);
  EXPECT_EQ(stored(), row);
}

// A credential store that refuses writes does not fail the update. The tokens stay in the cache
// for this run, the row gets null for both, and the refusal is logged without the token text.
TEST_F(ConfigServiceTest, ARefusedTokenLivesInMemoryOnlyAndIsNeverStoredInTheClear) {
  credentials->fail_set = true;
  auto service = loaded();
  AppSettings signed_in = service->get();
  signed_in.device_token = "secret-access";
  signed_in.refresh_token = "secret-refresh";
  auto saved = update(*service, signed_in);
  ASSERT_TRUE(saved.has_value()) << "the update goes on";
  EXPECT_EQ(service->get().device_token, "secret-access");
  EXPECT_EQ((*stored())["device_token"], nullptr);
  EXPECT_EQ((*stored())["refresh_token"], nullptr);

  auto logged = warnings();
  // One warning for each refused token, device token first.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].target, "orvane::config");
  EXPECT_EQ(logged[0].fields["account"], "device_token");
  EXPECT_EQ(logged[0].fields["error"], "injected write failure");
  EXPECT_EQ(logged[1].fields["account"], "refresh_token");
  // Both tokens share the prefix "secret-", so one search over the messages and fields of all
  // logged events covers either of them.
  for (const auto& entry : events->entries()) {
    EXPECT_EQ(entry.message.find("secret-"), std::string::npos);
    for (const auto& [name, value] : entry.fields) EXPECT_EQ(value.find("secret-"), std::string::npos) << name;
  }
  // The new service finds the tokens neither in the credential store nor in the row.
  EXPECT_EQ(loaded()->get().device_token, std::nullopt) << "after a restart the account has no tokens";
}

// The token is taken out of the row even though it has no other lasting home, so it is lost at the
// next start. The rewrite raises the revision from 2 to 3, as a successful move does.
TEST_F(ConfigServiceTest, ALegacyTokenLeavesTheJsonEvenWhenTheCredentialStoreRefusesIt) {
  write_legacy_row(2, "legacy-access", std::nullopt);
  credentials->fail_set = true;
  auto service = loaded();
  EXPECT_EQ(service->get().device_token, "legacy-access") << "kept for this run";
  EXPECT_EQ((*stored())["device_token"], nullptr);
  EXPECT_EQ((*stored())["settings_revision"], 3u);
  ASSERT_EQ(warnings().size(), 1u);
}

// The token is present but cannot be read. The load still succeeds, has no token, and stores
// nothing.
TEST_F(ConfigServiceTest, AnUnreadableCredentialStoreIsTreatedAsEmpty) {
  credentials->put(kService, "device_token", "access");
  credentials->fail_get = true;
  auto service = loaded();
  EXPECT_EQ(service->get().device_token, std::nullopt);
  EXPECT_FALSE(stored().has_value());
}

TEST_F(ConfigServiceTest, AnUnreadableRecordIsCopiedAsideOnceAndTheDefaultsTakeItsPlace) {
  // The object is valid JSON but lacks required keys such as locale, so it cannot be read as a
  // settings record.
  write_row(R"({"currency":"USD"})");
  // Lists the rows besides the live one as "id=config", so a single string shows both the name of
  // a copy and its untouched content.
  auto copies = [&] {
    auto lease = st::run_task(rt, engine->pool().acquire());
    return st::column(lease->connection(),
                      "SELECT node_id || '=' || config FROM node_config WHERE node_id <> '__app__' ORDER BY node_id");
  };
  // The second start must not add another copy, and it must come up with the same defaults at
  // revision 0.
  for (int start = 0; start < 2; ++start) {
    auto service = loaded();
    ASSERT_TRUE(service);
    EXPECT_EQ(service->get().locale, "zh-CN");
    EXPECT_EQ(service->get().settings_revision, 0u);
    ASSERT_EQ(copies().size(), 1u) << "one copy, however often it starts";
    // Only the beginning of the copy's id is fixed; whatever follows the dash is left open.
    EXPECT_TRUE(copies()[0].starts_with("__app__.unreadable-")) << copies()[0];
    EXPECT_TRUE(copies()[0].ends_with(R"(={"currency":"USD"})")) << copies()[0];
  }
  ASSERT_FALSE(warnings().empty());
  auto service = loaded();
  // The defaults start at revision 0, so the first update stores 1 under the live id. The copy set
  // aside stays.
  ASSERT_TRUE(update(*service, service->get()).has_value());
  EXPECT_EQ((*stored())["settings_revision"], 1u);
  EXPECT_EQ(copies().size(), 1u);
}

// A missing row or an unreadable record falls back to defaults, but a failing query does not: here
// the load itself returns the error.
TEST_F(ConfigServiceTest, ALoadWithoutItsTableIsAStorageError) {
  // A second connection to the same file, separate from the engine's own, is used to change the
  // schema beneath it.
  auto conn = st::open_db(dir.path() / "orvane.db");
  st::exec(conn, "DROP TABLE node_config");
  auto no_table = load();
  ASSERT_FALSE(no_table.has_value());
  EXPECT_EQ(no_table.error().kind(), OrvaneError::Kind::Storage);
}

TEST_F(ConfigServiceTest, AFailedStoreKeepsTheCacheAndReleasesTheLock) {
  auto service = loaded();
  // This update creates the row. The trigger below fires on updates of an existing row, so without
  // this step the next store would be an insert and would not be refused.
  ASSERT_TRUE(update(*service, service->get()).has_value());
  auto conn = st::open_db(dir.path() / "orvane.db");
  st::exec(conn,
           "CREATE TRIGGER refuse_settings BEFORE UPDATE ON node_config BEGIN SELECT RAISE(ABORT, 'refused'); END");
  AppSettings change = service->get();
  change.locale = "en-US";
  // The row is written before the cache is replaced, so a refused write leaves the locale and
  // revision 1 in both places.
  auto failed = update(*service, change);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), OrvaneError::Kind::Storage);
  EXPECT_EQ(service->get().locale, "zh-CN");
  EXPECT_EQ(service->get().settings_revision, 1u);
  EXPECT_EQ((*stored())["settings_revision"], 1u);

  st::exec(conn, "DROP TRIGGER refuse_settings");
  // The same record can be sent again because its revision 1 is still the current one. If the
  // failed update had kept its lock, this call would not finish.
  auto retried = update(*service, change);
  ASSERT_TRUE(retried.has_value()) << "the failed update released the update lock";
  EXPECT_EQ(retried->settings_revision, 2u);

  AppSettings bad_text = service->get();
  // The byte ff never occurs in UTF-8, so the record cannot be turned into text. This reports kind
  // Other and not Storage, and the revision stays at 2.
  bad_text.display_name = std::string("\xff");
  auto unserialisable = update(*service, bad_text);
  ASSERT_FALSE(unserialisable.has_value());
  EXPECT_EQ(unserialisable.error().kind(), OrvaneError::Kind::Other);
  EXPECT_TRUE(unserialisable.error().detail().starts_with("AppSettings 序列化失败: ")) << unserialisable.error().detail();
  EXPECT_EQ(service->get().settings_revision, 2u);
}

TEST_F(ConfigServiceTest, ConcurrentUpdatesFromOneRevisionLetExactlyOneThrough) {
  auto service = loaded();
  // All eight writers start from this one copy at revision 0.
  AppSettings copy = service->get();
  std::vector<std::future<Result<AppSettings>>> pending;
  for (int i = 0; i < 8; ++i) {
    AppSettings change = copy;
    change.display_name = "writer " + std::to_string(i);
    // The tasks are started without waiting, so they can overlap. The check of the revision and
    // the store must act as one step: the first to get through raises it to 1, and the other seven
    // then find that their 0 is out of date.
    pending.push_back(st::start_task(rt, service->update(change)));
  }
  int succeeded = 0;
  // Every result is collected before counting, so no update is still running when the final
  // revision is read.
  for (auto& p : pending) {
    auto r = p.get();
    if (r) ++succeeded;
    else EXPECT_EQ(r.error().detail(), "settings_revision_conflict");
  }
  EXPECT_EQ(succeeded, 1);
  EXPECT_EQ(service->get().settings_revision, 1u);
}

// A token refresh carries no revision. It is applied to whatever record is current, so it cannot
// conflict, whereas a page save with an old copy is refused.
TEST_F(ConfigServiceTest, TokenChangesSurviveARevisionRace) {
  auto service = loaded();
  AppSettings page_copy = service->get();

  // A token refresh lands while the page holds an older copy.
  AccountTokens refreshed{"access-2", "refresh-2", 1'800'000'000, 1'900'000'000};
  auto after_refresh = st::run_task(rt, service->update_tokens(refreshed));
  ASSERT_TRUE(after_refresh.has_value());
  EXPECT_EQ(after_refresh->settings_revision, 1u);
  // The copy still says revision 0 and has no tokens, while the refresh has moved the service to
  // 1. Accepting it would wipe the new tokens.
  page_copy.locale = "en-US";
  EXPECT_FALSE(update(*service, page_copy).has_value()) << "the stale page copy cannot overwrite the tokens";

  // The other way round: the page saves first, the refresh still applies.
  page_copy = service->get();
  page_copy.locale = "en-US";
  // Its revision is noted before the page saves, so the expected sum below is one step for the
  // save and one for the refresh.
  AppSettings stale_for_refresh = service->get();
  ASSERT_TRUE(update(*service, page_copy).has_value());
  auto second = st::run_task(rt, service->update_tokens({"access-3", "refresh-3", 1, 2}));
  ASSERT_TRUE(second.has_value());
  // The refresh keeps the locale the page has just saved and replaces only the tokens and their
  // expiry times.
  EXPECT_EQ(second->locale, "en-US");
  EXPECT_EQ(second->device_token, "access-3");
  EXPECT_EQ(second->access_token_expires_at, 1);
  EXPECT_EQ(second->auth_session_expires_at, 2);
  EXPECT_EQ(second->settings_revision, stale_for_refresh.settings_revision + 2);
  EXPECT_EQ(credentials->peek(kService, "refresh_token"), "refresh-3");
  EXPECT_EQ((*stored())["device_token"], nullptr);
  EXPECT_EQ((*stored())["access_token_expires_at"], 1);

  // Many refreshes at once: none is lost, each raises the revision.
  std::vector<std::future<Result<AppSettings>>> pending;
  // Unlike the eight competing updates above, all six must succeed, so the revision ends exactly 6
  // higher. Which token is left at the end depends on their order and is not checked.
  for (int i = 0; i < 6; ++i)
    pending.push_back(st::start_task(rt, service->update_tokens({"a" + std::to_string(i), "r", 1, 2})));
  for (auto& p : pending) EXPECT_TRUE(p.get().has_value());
  EXPECT_EQ(service->get().settings_revision, second->settings_revision + 6);
}

// The transient token bypasses the credential store and the row: no write is counted, and no row
// appears. It can be cleared again with nullopt.
TEST_F(ConfigServiceTest, ATransientDeviceTokenChangesTheCacheOnly) {
  auto service = loaded();
  service->set_transient_device_token("smoke-token");
  EXPECT_EQ(service->get().device_token, "smoke-token");
  EXPECT_EQ(credentials->sets, 0);
  EXPECT_FALSE(stored().has_value());
  service->set_transient_device_token(std::nullopt);
  EXPECT_EQ(service->get().device_token, std::nullopt);
}

}  // namespace

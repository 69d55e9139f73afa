// A provider service on a real database file and the in-memory credential
// store, with direct SQL access for arranging rows the service cannot make
// (a tested account, a chat session, a failing trigger).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/config_service.hpp"
#include "fakes/memory_credential_store.hpp"
#include "llm/provider/service.hpp"
#include "runtime/runtime.hpp"
#include "storage/engine.hpp"
#include "storage/storage_test_support.hpp"

namespace orvane::llm::provider::testing {

namespace st = storage::testing;

// Wires a service from real storage and config with credentials held in memory, so tests can
// inspect both sides of a save: rows through SQL, secrets through secret_of.
class ProviderFixture {
 public:
  // Order matters: config needs the engine's pool and writer, and the service needs the engine and
  // config. The token store and the secret store share one credentials object. The caller's
  // runtime must outlive the fixture.
  explicit ProviderFixture(runtime::Runtime& rt) : rt_(rt) {
    auto engine = st::run_task(rt, storage::StorageEngine::init(dir.path()));
    EXPECT_TRUE(engine.has_value()) << engine.error().display();
    storage = *engine;
    auto tokens = std::make_shared<config::token_store::AuthTokenStore>(credentials);
    auto cfg = st::run_task(rt, config::ConfigService::load_with_token_store(storage->pool(), storage->writer(), tokens));
    EXPECT_TRUE(cfg.has_value());
    config = *cfg;
    service = std::make_shared<LlmProviderService>(storage, std::make_shared<SystemLlmSecretStore>(credentials), config);
  }

  // Turns a task into its plain result, so test bodies need not be coroutines.
  template <typename T>
  T run(runtime::Task<T> task) {
    return st::run_task(rt_, std::move(task));
  }

  // Looks into the credential store directly, under the same service name and reference the
  // accounts use, so a test sees what was really stored.
  std::optional<std::string> secret_of(const std::string& account_id) const {
    return credentials->peek(kSecretService, secret_ref_for(account_id));
  }

  // Opens its own connection to the database file on each call instead of going through the
  // service, so its checks do not apply.
  void exec(const std::string& sql) {
    auto conn = st::open_db(storage->db_path());
    st::exec(conn, sql);
  }
  std::string scalar(const std::string& sql) {
    auto conn = st::open_db(storage->db_path());
    return st::scalar(conn, sql);
  }

  // A saved account, then marked tested as the account test would.
  ProviderAccountSummary verified_account(std::string id, std::string provider = "openai") {
    // Going through upsert_account stores the secret along with the row; a plain INSERT would
    // leave the account without its key.
    UpsertProviderAccountRequest r{id, provider, "Account", "api_key", {}, {{"apiKey", "sk-test"}}, true};
    auto saved = run(service->upsert_account(r));
    EXPECT_TRUE(saved.has_value()) << saved.error().display();
    exec("UPDATE llm_provider_accounts SET verification_status = 'verified' WHERE id = '" + id + "'");
    // This is the summary from the save, taken before the UPDATE; the verified status is in the
    // row.
    return *saved;
  }

  void sign_in(const std::string& user_id) {
    // Starts from the current record so that updating the user id leaves the other settings as
    // they were.
    auto record = config->get();
    record.user_id = user_id;
    ASSERT_TRUE(run(config->update(record)).has_value());
  }

  runtime::Runtime& runtime() { return rt_; }

  // Declared first and so destroyed last: the directory outlives the engine that has its database
  // file in it.
  st::TempDir dir;
  // Created by its initializer, so it exists before the constructor body hands it to the token
  // store and the secret store.
  std::shared_ptr<orvane::testing::MemoryCredentialStore> credentials =
      std::make_shared<orvane::testing::MemoryCredentialStore>();
  std::shared_ptr<storage::StorageEngine> storage;
  std::shared_ptr<config::ConfigService> config;
  std::shared_ptr<LlmProviderService> service;

 private:
  runtime::Runtime& rt_;
};

}  // namespace orvane::llm::provider::testing

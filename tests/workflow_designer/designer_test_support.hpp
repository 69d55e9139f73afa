// The workflow designer tests' fixture: the real dispatcher over a real
// database file with the settings service (signed out until `sign_in`).
#pragma once

#include "config/auth_token_store.hpp"
#include "config/config_service.hpp"
#include "fakes/memory_credential_store.hpp"
#include "workbench/workbench_test_support.hpp"

namespace orvane::testing {

// Builds on the workbench fixture by loading the settings service over the same database with an
// in-memory credential store. The service is put into the dispatcher's state, so commands and
// tests share one instance, and sign_in changes the user for later commands. The base SetUp must
// run first, because loading uses its engine and harness.
class WorkflowDesignerTest : public WorkbenchTest {
 protected:
  void SetUp() override {
    WorkbenchTest::SetUp();
    auto tokens = std::make_shared<config::token_store::AuthTokenStore>(std::make_shared<MemoryCredentialStore>());
    auto loaded = storage::testing::run_task(
        harness.runtime(), config::ConfigService::load_with_token_store(engine->pool(), engine->writer(), tokens));
    ASSERT_TRUE(loaded.has_value());
    config = *loaded;
    harness.state.manage<config::ConfigService>(config);
  }

  void sign_in(std::optional<std::string> user) {
    auto settings = config->get();
    settings.user_id = std::move(user);
    ASSERT_TRUE(storage::testing::run_task(harness.runtime(), config->update(settings)).has_value());
  }

  // Members of extra replace the defaults. A non-text answer records a failure and returns an
  // empty id.
  std::string create(const std::string& name, ipc::Json extra = ipc::Json::object()) {
    ipc::Json args = {{"name", name}, {"description", nullptr}};
    for (auto& [key, value] : extra.items()) args[key] = value;
    auto id = ok("workflow_create_template", args);
    EXPECT_TRUE(id.is_string()) << id.dump();
    return id.is_string() ? id.get<std::string>() : "";
  }

  std::shared_ptr<config::ConfigService> config;
};

}  // namespace orvane::testing

// What the IM runtime tests share: a resource folder made of the build's
// resources with the stand-in connector packed in by the pack script, the
// manager over a real database (its managed Node runtime the one the build's
// tests share), the real Secret Service (each test under
// its own service name) and a real agent bridge on a scripted agent, all
// reached through the dispatcher; helpers to script the stand-in, read what
// it dumped and find processes left behind.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "im_runtime/bridge/bridge_test_support.hpp"
#include "im_runtime/manager/manager.hpp"
#include "im_runtime/secret_store.hpp"
#include "ipc/dispatch_harness.hpp"
#include "ipc/fault_answer.hpp"
#include "llm/provider/provider_test_support.hpp"
#include "fakes/block_on.hpp"
#include "fakes/process_scoped_credential_store.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/node_runtime.hpp"
#include "support/test_paths.hpp"

namespace orvane::im_runtime::testing {

namespace fs = std::filesystem;
using nlohmann::json;

using orvane::testing::build_resources;

// Packs the stand-in connector into <root>/im-runtime with the real script.
inline void pack_stand_in(const fs::path& root) {
  const fs::path tests = orvane::testing::tests_dir();
  const std::string command = (tests.parent_path() / "scripts" / "pack-im-runtime.sh").string() + " '" +
                              (tests / "fakes" / "cc_connect" / "cc-connect.js").string() + "' '" +
                              (tests / "fakes" / "cc_connect" / "orvane-acp-bridge.mjs").string() + "' '" +
                              root.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The build's resources (linked), with or without the packed connector.
inline void make_resources(const fs::path& root, bool with_connector) {
  fs::create_directories(root);
  for (const auto& entry : fs::directory_iterator(build_resources()))
    fs::create_symlink(entry.path(), root / entry.path().filename());
  if (with_connector) pack_stand_in(root);
}

// Every process whose command line names `needle` (the runtime folder).
inline std::vector<int> processes_naming(const std::string& needle) {
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const std::string cmdline = orvane::testing::read_file(entry.path() / "cmdline");
    if (cmdline.find(needle) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

using orvane::testing::eventually;

class ImRuntimeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ORVANE_RESOURCE_DIR", resources().c_str(), 1);
    make_resources(resources(), with_connector());
    harness.shell.data_dir = providers.dir.path();
    orvane::testing::link_shared_node_runtime(app_dir());
    bridge::BridgeServices services{agent, providers.storage, providers.service, providers.config,
                                    data_dir() / "attachments", {}};
    auto started = bridge::start_agent_bridge(harness.runtime().executor(), std::move(services));
    ASSERT_TRUE(started) << started.error().display();
    bridge_handle = *started;
    make_manager();
  }

  void TearDown() override {
    if (manager) manager->shutdown_blocking();
    agent->close();
  }

  virtual bool with_connector() const { return true; }
  // For a test of what happens inside the start confirmation; before SetUp.
  void use_product_confirmation() { limits.start_confirmation = manager::ManagerLimits{}.start_confirmation; }

  void make_manager() {
    manager::ManagerServices services;
    services.rt = &harness.runtime();
    services.shell = &harness.shell;
    services.storage = providers.storage;
    services.providers = providers.service;
    services.bridge = bridge_handle;
    services.secrets = std::make_shared<secret_store::ImSecretStore>(harness.runtime(), keyring);
    services.limits = limits;
    auto created = manager::ImRuntimeManager::create(std::move(services));
    ASSERT_TRUE(created) << created.error().display();
    manager = std::move(*created);
    harness.state.manage(manager);
    manager_holders = manager.use_count();
  }

  // The manager's detached tasks (the pairing, the window expiries) hold it
  // alive while they run: those beyond the fixture's own holders still run.
  long detached_tasks() const { return manager.use_count() - manager_holders; }
  bool detached_tasks_ended() const { return detached_tasks() == 0; }

  fs::path resources() const { return scratch.path() / "resources"; }
  fs::path app_dir() const { return providers.dir.path(); }
  fs::path runtime_dir() const { return app_dir() / "im-runtime" / "runtime"; }
  fs::path data_dir() const { return app_dir() / "im-runtime" / "data"; }
  fs::path config_file() const { return app_dir() / "im-runtime" / "config.toml"; }
  fs::path shipped() const { return resources() / "im-runtime"; }

  // The command's answer: its value, or (on a rejection) the fault record.
  struct Reply {
    bool ok = false;
    json value;
    std::string code() const { return value.value("code", ""); }
  };
  Reply call(const std::string& command, json args = json::object()) {
    auto answer = harness.call(command, std::move(args));
    EXPECT_TRUE(answer.has_value()) << command;
    if (!answer) return {};
    Reply reply;
    reply.ok = answer->ok;
    reply.value = json::parse(answer->value.dump());
    return reply;
  }
  json ok(const std::string& command, json args = json::object()) {
    auto reply = call(command, std::move(args));
    EXPECT_TRUE(reply.ok) << command << ": " << reply.value;
    return reply.value;
  }

  void install() { ok("im_runtime_install"); }

  // The stand-in reads its switches from beside its installed copy.
  void switches(const json& value) {
    fs::create_directories(runtime_dir());
    std::ofstream(runtime_dir() / "fake-switches.json") << value.dump();
  }
  // What the stand-in dumped; a line it is still writing is not read yet.
  std::vector<json> dumps() const {
    std::vector<json> out;
    std::ifstream in(runtime_dir() / "fake-dump.jsonl");
    for (std::string line; std::getline(in, line);)
      if (auto dump = json::parse(line, nullptr, false); !dump.is_discarded()) out.push_back(std::move(dump));
    return out;
  }
  std::vector<json> dumps(const std::string& mode) const {
    std::vector<json> out;
    for (auto& dump : dumps())
      if (dump["mode"] == mode) out.push_back(dump);
    return out;
  }

  std::string sql(const std::string& query) { return providers.scalar(query); }
  void exec(const std::string& statement) { providers.exec(statement); }

  std::optional<std::string> secret(const std::string& account) {
    auto item = keyring->get(secret_store::kService, account);
    EXPECT_TRUE(item.has_value());
    return item ? *item : std::nullopt;
  }
  void put_secret(const std::string& account, const std::string& text) {
    ASSERT_TRUE(keyring->set(secret_store::kService, account, text).has_value());
  }

  // A connected cc-connect account from an earlier run, its secret stored.
  void seed_account(const std::string& platform, const json& config, const json& secrets) {
    const std::string id = "cc-connect-" + platform;
    exec("INSERT INTO im_accounts (id, platform, provider, display_name_masked, config_json, credential_ref, status) "
         "VALUES ('" + id + "', '" + platform + "', 'cc-connect', 'x', '" + config.dump() + "', 'account:" + id +
         "', 'connected')");
    put_secret("account:" + id, secrets.dump());
  }

  json connection(const std::string& platform) { return ok("im_runtime_connection_status", {{"platform", platform}}); }
  bool phase_becomes(const std::string& platform, const std::string& phase,
                     std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return eventually([&] { return connection(platform)["phase"] == phase; }, limit);
  }
  std::vector<int> connector_processes() { return processes_naming(runtime_dir().string()); }

  orvane::testing::DispatchHarness harness;
  llm::provider::testing::ProviderFixture providers{harness.runtime()};
  storage::testing::TempDir scratch;
  std::shared_ptr<bridge::testing::ScriptedRuntime> agent = std::make_shared<bridge::testing::ScriptedRuntime>();
  std::shared_ptr<bridge::ImAgentBridgeHandle> bridge_handle;
  std::shared_ptr<orvane::testing::ProcessScopedCredentialStore> keyring = std::make_shared<orvane::testing::ProcessScopedCredentialStore>();
  // A started connector counts as started after 100 ms here, not the
  // product's 750 ms; tests of the confirmation itself keep the product's.
  manager::ManagerLimits limits{.start_confirmation = std::chrono::milliseconds(100)};
  std::shared_ptr<manager::ImRuntimeManager> manager;
  long manager_holders = 0;
};

}  // namespace orvane::im_runtime::testing

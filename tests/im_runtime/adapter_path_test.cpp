// The whole path a chat message takes: the stand-in connector, started by the
// manager for an allow-listed account, runs its adapter on the managed Node
// runtime; the adapter reaches the bridge with the URL and token from its
// environment, and the prompt runs on the real agent (routed to the loopback
// fake model provider) until "settled".
#include <gtest/gtest.h>

#include "agent_runtime/binding_test_support.hpp"
#include "fakes/fake_llm_provider.hpp"
#include "im_runtime/im_runtime_test_support.hpp"
#include "util/file_read.hpp"

namespace im_adapter_path_test {

namespace fs = std::filesystem;
namespace im = orvane::im_runtime;
using namespace std::chrono_literals;
using nlohmann::json;

// Adds a bridge, a credential store and the runtime manager to the agent test harness, so that IM
// commands can be called against a real agent.
class ImAdapterPathTest : public orvane::agent_runtime::testing::BindingTest {
 protected:
  // The manager works on the harness's runtime and shell, so it is shut down before the base class
  // takes those apart. It is null when the test ended before start_manager() made one.
  void TearDown() override {
    if (manager_) manager_->shutdown_blocking();
    BindingTest::TearDown();
  }

  // Starts the bridge first because the manager's services carry it. A failed ASSERT leaves only
  // this function, and manager_ then stays empty.
  void start_manager() {
    auto& p = f.providers;
    auto bridge = im::bridge::start_agent_bridge(harness.runtime().executor(),
                                                 {im::bridge::service_runtime(service()), p.storage, p.service, p.config,
                                                  data_dir_ / "im-runtime" / "data"});
    ASSERT_TRUE(bridge) << bridge.error().display();
    im::manager::ManagerServices services;
    services.rt = &harness.runtime();
    services.shell = &f.shell;
    services.storage = p.storage;
    services.providers = p.service;
    services.bridge = *bridge;
    // Wraps the same keyring_ that the test writes the account's token to, which is how the
    // manager can find it.
    services.secrets = std::make_shared<im::secret_store::ImSecretStore>(harness.runtime(), keyring_);
    auto created = im::manager::ImRuntimeManager::create(std::move(services));
    ASSERT_TRUE(created) << created.error().display();
    manager_ = *created;
    harness.state.manage(manager_);
  }

  // Calls a command without arguments. A missing answer fails the test without stopping it and
  // gives a null value, so a later lookup such as "processStatus" simply does not match.
  json command(const std::string& name) {
    auto answer = harness.call(name, json::object());
    EXPECT_TRUE(answer && answer->ok) << name;
    return answer ? json::parse(answer->value.dump()) : json();
  }

  std::shared_ptr<orvane::testing::ProcessScopedCredentialStore> keyring_ =
      std::make_shared<orvane::testing::ProcessScopedCredentialStore>();
  std::shared_ptr<im::manager::ImRuntimeManager> manager_;
};

TEST_F(ImAdapterPathTest, TheConnectorsAdapterRunsAPromptOnTheRealAgentToSettled) {
  use_real_agent();
  // Packed before im_runtime_install is called, since the install needs something to unpack.
  im::testing::pack_stand_in(resources());
  orvane::fakes::FakeLlmProvider llm{harness.runtime().executor()};
  // The reply is streamed in two pieces, and the last check expects them joined as one stored
  // message.
  llm.on_chat(orvane::fakes::FakeLlmProvider::chat_stream({"你", "好"}, {}, nullptr, 100ms));
  orvane::llm::provider::UpsertProviderAccountRequest account{
      "acct-im", "openai_compatible", "Local", "api_key", {{"baseUrl", llm.url("/v1")}}, {{"apiKey", "sk-im-1"}}, true};
  ASSERT_TRUE(f.providers.run(f.providers.service->upsert_account(account)).has_value());
  // Marks the account verified directly in the database, so no verification call is made to the
  // provider.
  f.providers.exec("UPDATE llm_provider_accounts SET verification_status = 'verified' WHERE id = 'acct-im'");
  orvane::llm::provider::ModelRoute route{orvane::llm::provider::LlmAccessMode::Byok, "openai_compatible", "acct-im",
                                          "m1"};
  ASSERT_TRUE(f.providers.run(f.providers.service->set_default_route(route)).has_value());
  start_manager();
  command("im_runtime_install");

  // The credential_ref must equal the name under which the token is stored in the keyring just
  // below.
  f.providers.exec("INSERT INTO im_accounts (id, platform, provider, config_json, credential_ref, status) VALUES "
                   "('cc-connect-wechat', 'wechat', 'cc-connect', '{\"allow_from\":\"u1\"}', "
                   "'account:cc-connect-wechat', 'connected')");
  ASSERT_TRUE(keyring_->set(im::secret_store::kService, "account:cc-connect-wechat", R"({"token":"t"})").has_value());
  const fs::path runtime = data_dir_ / "im-runtime" / "runtime";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the connector starts. An ofstream creates no folders, so this has to come after the install.
  std::ofstream(runtime / "fake-switches.json") << json({{"adapter", {{"prompt", "hi"}}}}).dump();
  EXPECT_EQ(command("im_runtime_start")["processStatus"], "running");

  json report;
  const bool done = im::testing::eventually(
      [&] {
        auto text = orvane::util::read_whole_file(runtime / "fake-adapter.json");
        if (!text) return false;
        // Parsing without exceptions turns a half-written report into a value that is not an
        // object, and the poll simply tries again.
        report = json::parse(*text, nullptr, false);
        return report.is_object() && report.value("done", false);
      },
      120s);
  ASSERT_TRUE(done) << report;
  EXPECT_TRUE(report.value("settled", false)) << report;
  std::vector<std::string> routes;
  for (const auto& step : report["steps"]) {
    EXPECT_EQ(step["status"], 200) << step;
    // Repeats in a row are recorded once. A run of new, prompt, events, events, events gives three
    // entries, so the check covers the order of the routes and not how often events were polled.
    if (routes.empty() || routes.back() != step["route"]) routes.push_back(step["route"]);
  }
  EXPECT_EQ(routes, (std::vector<std::string>{"/v1/acp/session/new", "/v1/acp/session/prompt", "/v1/acp/events"}));
  EXPECT_EQ(f.providers.scalar("SELECT content FROM chat_messages WHERE role = 'assistant'"), "你好");
  (void)keyring_->remove(im::secret_store::kService, "account:cc-connect-wechat");
}

}  // namespace im_adapter_path_test

// Provider sign-in through the real dispatcher: the real helper
// "provider-auth.mjs" and a stand-in helper (tests/agent_runtime/standins)
// on the managed Node runtime, each run with its own real control server,
// over a real database and the test session's Secret Service.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "agent_runtime/bridge_test_support.hpp"
#include "agent_runtime/provider_auth/provider_auth_service.hpp"
#include "config/config_service.hpp"
#include "fakes/fake_shell.hpp"
#include "fakes/memory_credential_store.hpp"
#include "ipc/command_table.hpp"
#include "ipc/dispatcher.hpp"
#include "llm/provider/service.hpp"
#include "platform/secret_service_store.hpp"
#include "storage/engine.hpp"
#include "storage/storage_test_support.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace orvane::agent_runtime::provider_auth {
namespace {

namespace fs = std::filesystem;
namespace st = storage::testing;
using namespace std::chrono_literals;
using llm::provider::LlmProviderService;
using nlohmann::json;

class ProviderAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testing::managed_node().empty());
    fs::create_directories(resources());
    fs::create_directory_symlink(testing::build_resources() / "platform-node-runtime",
                                 resources() / "platform-node-runtime");
    shell_.data_dir = dir_.path() / "app";
    orvane::testing::link_shared_node_runtime(shell_.data_dir);
    auto engine = st::run_task(rt_, storage::StorageEngine::init(dir_.path() / "data"));
    ASSERT_TRUE(engine) << engine.error().display();
    storage_ = *engine;
    auto tokens =
        std::make_shared<config::token_store::AuthTokenStore>(std::make_shared<orvane::testing::MemoryCredentialStore>());
    auto cfg =
        st::run_task(rt_, config::ConfigService::load_with_token_store(storage_->pool(), storage_->writer(), tokens));
    ASSERT_TRUE(cfg);
    config_ = *cfg;
    providers_ = std::make_shared<LlmProviderService>(
        storage_,
        std::make_shared<llm::provider::SystemLlmSecretStore>(std::make_shared<platform::SecretServiceStore>()),
        config_);
    service_ = std::make_shared<ProviderAuthService>(rt_, shell_, providers_, config_);
    state_.manage(providers_);
    state_.manage(service_);
  }

  void TearDown() override {
    logging::install(logging::Filter::parse_or_default("info"), {});
    for (const auto& id : accounts_) (void)providers_->secrets().remove(llm::provider::secret_ref_for(id));
  }

  fs::path resources() const { return dir_.path() / "resources"; }
  fs::path helper_dir() const { return resources() / "agent-runtime"; }

  void use_real_helper() { fs::create_directory_symlink(testing::agent_resources(), helper_dir()); }
  void use_standin(const json& behaviour, fs::path root = {}) {
    if (root.empty()) root = helper_dir();
    fs::create_directories(root);
    fs::copy_file(orvane::testing::tests_dir() / "agent_runtime" / "standins" / "provider-auth-standin.mjs",
                  root / "provider-auth.mjs");
    fs::copy_file(testing::agent_resources() / "control-client.mjs", root / "control-client.mjs");
    std::ofstream(root / "runtime-manifest.json") << "{}";
    std::ofstream(root / "behaviour.json") << behaviour.dump();
    standin_root_ = root;
  }
  json seen() const {
    std::ifstream in(standin_root_ / "seen.json");
    if (!in) return {{"runs", json::array()}};
    return json::parse(in);
  }

  std::string account(const std::string& provider, std::optional<std::string> id = std::nullopt) {
    llm::provider::UpsertProviderAccountRequest request{id, provider, "Account", "api_key", {}, {}, true};
    auto saved = st::run_task(rt_, providers_->upsert_account(request));
    EXPECT_TRUE(saved) << saved.error().display();
    accounts_.push_back(saved->id);
    (void)providers_->secrets().remove(llm::provider::secret_ref_for(saved->id));
    return saved->id;
  }
  llm::provider::ProviderAccountSummary account_row(const std::string& id) {
    return st::run_task(rt_, providers_->get_account(id)).value();
  }

  std::future<ipc::Answer> call_async(const std::string& command, ipc::Json args) {
    auto promise = std::make_shared<std::promise<ipc::Answer>>();
    auto future = promise->get_future();
    bool handled = ipc::dispatch_entry(ctx_, ipc::find_command(command), command, std::move(args),
                                       [promise](ipc::Answer a) { promise->set_value(std::move(a)); });
    EXPECT_TRUE(handled) << command;
    return future;
  }
  ipc::Answer call(const std::string& command, ipc::Json args = ipc::Json::object()) {
    auto future = call_async(command, std::move(args));
    if (future.wait_for(120s) != std::future_status::ready) {
      ADD_FAILURE() << command << " was never answered";
      return ipc::Answer::reject("unanswered");
    }
    return future.get();
  }
  static json plain(const ipc::Answer& answer) { return json::parse(answer.value.dump()); }
  static std::string text(const ipc::Answer& answer) {
    EXPECT_FALSE(answer.ok) << answer.value;
    return answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
  }

  // The next sign-in event after `skip` events, waited for.
  json event(std::size_t index) {
    for (int i = 0; i < 6000; ++i) {
      {
        std::lock_guard lock(shell_.mutex);
        if (shell_.events.size() > index) {
          EXPECT_EQ(shell_.events[index].first, "agent:extension-ui-request");
          return json::parse(shell_.events[index].second.dump());
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no event " << index;
    return {};
  }
  // Bytes wait in the helper's standard input: an answer's write has begun.
  static bool stdin_holds_bytes(int pid) {
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int bytes = 0;
    const bool holds = ::ioctl(fd, FIONREAD, &bytes) == 0 && bytes > 0;
    ::close(fd);
    return holds;
  }
  static std::string fault_code(const ipc::Answer& answer) {
    EXPECT_FALSE(answer.ok);
    return answer.value.is_object() ? answer.value.value("code", "") : "";
  }
  ipc::Answer respond(json response) { return call("agent_extension_ui_respond", {{"response", std::move(response)}}); }

  runtime::Runtime rt_{2};
  orvane::testing::FakeShell shell_;
  app::AppState state_;
  ipc::Context ctx_{shell_, state_, rt_};
  st::TempDir dir_;
  orvane::testing::ScopedEnv resource_env_{"ORVANE_RESOURCE_DIR", (dir_.path() / "resources").string()};
  std::shared_ptr<storage::StorageEngine> storage_;
  std::shared_ptr<config::ConfigService> config_;
  std::shared_ptr<LlmProviderService> providers_;
  std::shared_ptr<ProviderAuthService> service_;
  std::vector<std::string> accounts_;
  fs::path standin_root_;
};

TEST_F(ProviderAuthTest, ApiKeySignInCheckAndLogoutWithTheRealHelper) {
  use_real_helper();
  auto logs = orvane::testing::capture_logs("debug");
  auto id = account("anthropic", "acct-1");
  const std::string key = "sk-ant-test-1";

  auto catalog = call("llm_provider_auth_catalog");
  ASSERT_TRUE(catalog.ok) << catalog.value;
  bool anthropic_key = false;
  for (const auto& item : catalog.value)
    if (item["providerId"] == "anthropic")
      for (const auto& method : item["authMethods"])
        anthropic_key |= method["authType"] == "api_key" && method["interactive"] == true;
  EXPECT_TRUE(anthropic_key);

  auto started = call_async("llm_provider_auth_start", {{"request", {{"accountId", id}, {"authType", "api_key"}}}});
  auto prompt = event(0);
  EXPECT_EQ(prompt["sessionId"], "__provider_auth__");
  EXPECT_EQ(prompt["extensionId"], "pi-provider-auth");
  EXPECT_EQ(prompt["inputType"], "password");
  EXPECT_EQ(prompt["method"], "input");
  ASSERT_TRUE(prompt["id"].get<std::string>().starts_with("provider-auth:"));
  auto answered = respond({{"id", prompt["id"]}, {"value", key}});
  EXPECT_TRUE(answered.ok) << answered.value;
  EXPECT_TRUE(answered.value.is_null());

  ASSERT_EQ(started.wait_for(120s), std::future_status::ready);
  auto status = started.get();
  ASSERT_TRUE(status.ok) << status.value;
  EXPECT_EQ(plain(status), json({{"providerId", "anthropic"},
                                 {"accountId", id},
                                 {"authenticated", true},
                                 {"authType", "api_key"},
                                 {"source", "stored"}}));
  EXPECT_EQ(account_row(id).verification_status, "verified");
  auto stored = st::run_task(rt_, providers_->read_pi_credential("anthropic", id));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, json({{"type", "api_key"}, {"key", key}}));

  auto checked = call("llm_provider_auth_check", {{"accountId", id}});
  ASSERT_TRUE(checked.ok) << checked.value;
  EXPECT_EQ(plain(checked)["authenticated"], true);

  auto logged_out = call("llm_provider_auth_logout", {{"accountId", id}});
  ASSERT_TRUE(logged_out.ok) << logged_out.value;
  EXPECT_EQ(plain(logged_out)["authenticated"], false);
  auto gone = st::run_task(rt_, providers_->read_pi_credential("anthropic", id));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  auto row = account_row(id);
  EXPECT_EQ(row.verification_status, "failed");
  EXPECT_EQ(row.last_test_error_code, "credential_missing");

  for (const auto& [name, payload] : shell_.events) EXPECT_EQ(payload.dump().find(key), std::string::npos) << name;
  for (const auto& e : logs->events()) {
    std::string line = e.message;
    for (const auto& [field, value] : e.fields) line += " " + field + "=" + logging::field_text(value);
    EXPECT_EQ(line.find(key), std::string::npos) << line;
  }
  for (const auto& suffix : {"", "-wal"}) {
    std::ifstream database(storage_->db_path() + suffix, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(database), {}};
    EXPECT_EQ(bytes.find(key), std::string::npos) << "the key reached the database" << suffix;
  }
  EXPECT_EQ(logs->with_message("Provider 认证交互响应已收到").size(), 1u);
  EXPECT_EQ(logs->with_message("Provider 认证交互响应已转发").size(), 1u);
}

TEST_F(ProviderAuthTest, CatalogRequestAndAccountMap) {
  use_standin(
      {{"catalog", {{"lines", {R"({"type":"result","result":[]})"}}}},
       {"check",
        {{"lines",
          {R"({"type":"result","result":{"providerId":"google","accountId":"other","authenticated":false}})"}}}}});
  auto catalog = call("llm_provider_auth_catalog");
  ASSERT_TRUE(catalog.ok) << catalog.value;
  EXPECT_EQ(catalog.value.dump(), "[]");
  auto gemini = account("gemini");
  auto checked = call("llm_provider_auth_check", {{"accountId", gemini}});
  ASSERT_TRUE(checked.ok) << checked.value;
  EXPECT_EQ(plain(checked)["accountId"], gemini);
  EXPECT_EQ(account_row(gemini).last_test_error_code, "credential_missing");

  auto runs = seen()["runs"];
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["requestLine"], R"({"action":"catalog","authType":null,"provider":null})");
  EXPECT_EQ(runs[0]["accountMap"], "{}");
  EXPECT_EQ(runs[0]["controlSet"], true);
  EXPECT_EQ(runs[1]["requestLine"], R"({"action":"check","authType":null,"provider":"google"})");
  EXPECT_EQ(runs[1]["accountMap"], json({{"google", gemini}}).dump());
}

TEST_F(ProviderAuthTest, HelperReachesOnlyItsOwnAccountsCredential) {
  auto own = account("anthropic");
  auto other = account("openai");
  json probe = json::array({
      json::array({"credential.read", {{"providerId", "anthropic"}, {"accountId", own}}}),
      json::array({"credential.read", {{"providerId", "openai"}, {"accountId", other}}}),
      json::array({"credential.delete", {{"providerId", "openai"}, {"accountId", other}}}),
      json::array({"tool.call", {{"name", "read"}, {"callId", "c1"}, {"capabilityId", "x"}, {"schemaHash", "y"}}}),
  });
  const std::string result = R"({"type":"result","result":{"providerId":"anthropic","authenticated":false}})";
  use_standin({{"catalog", {{"probe", json::array({probe[0]})}, {"lines", {R"({"type":"result","result":[]})"}}}},
               {"check", {{"probe", probe}, {"lines", {result}}}}});
  ASSERT_TRUE(call("llm_provider_auth_catalog").ok);
  ASSERT_TRUE(call("llm_provider_auth_check", {{"accountId", own}}).ok);
  auto runs = seen()["runs"];
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["probes"], json::array({"forbidden"}));
  EXPECT_EQ(runs[1]["probes"], json::array({"ok", "forbidden", "forbidden", "invalid_request"}));
}

TEST_F(ProviderAuthTest, StartRefusesBadInputBeforeTheLoginRun) {
  use_standin(
      {{"catalog",
        {{"lines",
          {R"({"type":"result","result":[{"providerId":"openai","displayName":"OpenAI","authMethods":[{"authType":"api_key","label":"Key","interactive":true}],"modelIds":[]}]})"}}}}});
  auto anthropic = account("anthropic");
  auto start = [&](std::string id, std::string type) {
    return text(call("llm_provider_auth_start", {{"request", {{"accountId", id}, {"authType", type}}}}));
  };
  EXPECT_EQ(start(anthropic, "API_KEY"), "非法输入: Pi auth type must be api_key or oauth");
  EXPECT_EQ(seen()["runs"].size(), 0u);
  EXPECT_EQ(start("missing", "api_key"), "非法输入: LLM Provider 账号不存在");
  EXPECT_EQ(seen()["runs"].size(), 0u);
  EXPECT_EQ(start(anthropic, "api_key"), "非法输入: Pi provider does not expose this interactive auth method");
  auto runs = seen()["runs"];
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(json::parse(runs[0]["requestLine"].get<std::string>())["action"], "catalog");
  EXPECT_EQ(account_row(anthropic).verification_status, "unverified");
}

// Without an account id the sign-in makes its account, only once the helper
// offers the provider's method: a refused start leaves no account behind.
TEST_F(ProviderAuthTest, StartWithoutAnAccountMakesTheSignInAccountOnlyWhenOffered) {
  const std::string result = R"({"type":"result","result":{"providerId":"openai","authenticated":true}})";
  use_standin(
      {{"catalog",
        {{"lines",
          {R"({"type":"result","result":[{"providerId":"openai","displayName":"OpenAI","authMethods":[{"authType":"api_key","label":"Key","interactive":true}],"modelIds":[]}]})"}}}},
       {"login", {{"lines", {result}}}}});
  const auto count = [&] { return st::run_task(rt_, providers_->list_accounts()).value().size(); };
  const auto before = count();
  auto refused = text(call("llm_provider_auth_start",
                           {{"request", {{"providerId", "anthropic"}, {"displayName", "Pi"}, {"authType", "api_key"}}}}));
  EXPECT_EQ(refused, "非法输入: Pi provider does not expose this interactive auth method");
  EXPECT_EQ(text(call("llm_provider_auth_start", {{"request", {{"authType", "api_key"}}}})).empty(), false);
  EXPECT_EQ(count(), before);

  auto started = call("llm_provider_auth_start",
                      {{"request", {{"providerId", "openai"}, {"displayName", "Pi"}, {"authType", "api_key"}}}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  const std::string id = started.value["accountId"];
  accounts_.push_back(id);
  auto made = account_row(id);
  EXPECT_EQ(made.non_secret_config, (llm::provider::StringMap{{"piOfficial", "true"}}));
  EXPECT_EQ(made.display_name, "Pi");
  EXPECT_EQ(made.verification_status, "verified");
  EXPECT_EQ(count(), before + 1);
}

TEST_F(ProviderAuthTest, HelperFramesThatEndARun) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty line", {""}, "运行时不可用: provider auth helper returned invalid JSON"},
      {"silent exit", {}, "运行时不可用: provider auth helper exited without a result"},
      {"error without message", {R"({"type":"error"})"}, "运行时不可用: Pi provider authentication failed"},
      {"error with message", {R"({"type":"error","message":"denied"})"}, "运行时不可用: denied"},
      {"unknown frame", {R"({"type":"notification"})"}, "运行时不可用: provider auth helper returned an unknown frame"},
      {"result without result", {R"({"type":"result"})"}, "运行时不可用: provider auth helper returned no result"},
      {"prompt without id", {R"({"type":"prompt","prompt":null})"}, "运行时不可用: provider auth prompt has no id"},
      {"not a status", {R"({"type":"result","result":{"authenticated":true}})"}, ""},
  };
  auto id = account("anthropic");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_standin({{"check", {{"lines", c.lines}}}}, dir_.path() / ("helper" + std::to_string(n)));
    fs::remove(helper_dir());
    fs::create_directory_symlink(standin_root_, helper_dir());
    auto answer = text(call("llm_provider_auth_check", {{"accountId", id}}));
    if (c.message.empty()) {
      // A result that does not read records no test result.
      EXPECT_TRUE(answer.starts_with("序列化错误: ")) << answer;
    } else {
      EXPECT_EQ(answer, c.message);
      EXPECT_EQ(account_row(id).last_test_error_code, "auth_check_failed");
    }
    ++n;
  }
}

TEST_F(ProviderAuthTest, ResultIsReturnedAndTheHelperIsGone) {
  use_standin({{"check",
                {{"lines", {R"({"type":"result","result":{"providerId":"anthropic","authenticated":true}})"}},
                 {"sleep", true}}}});
  auto id = account("anthropic");
  auto checked = call("llm_provider_auth_check", {{"accountId", id}});
  ASSERT_TRUE(checked.ok) << checked.value;
  EXPECT_EQ(account_row(id).verification_status, "verified");
  int pid = seen()["runs"][0]["pid"];
  EXPECT_NE(::kill(pid, 0), 0) << "the helper still runs";
}

TEST_F(ProviderAuthTest, PromptsNotificationsAndAnswers) {
  const std::string select =
      R"({"type":"prompt","id":"provider-auth:s1","prompt":{"type":"select","message":"Pick","options":[{"id":"a","label":"A"},{"label":"B"}]}})";
  use_standin(
      {{"catalog",
        {{"lines",
          {R"({"type":"result","result":[{"providerId":"anthropic","displayName":"A","authMethods":[{"authType":"oauth","label":"O","interactive":true}],"modelIds":[]}]})"}}}},
       {"login",
        {{"lines",
          {R"({"type":"notify","event":{"type":"device_code","userCode":"ABCD-1234"}})", R"({"type":"notify"})",
           select}},
         {"awaitAnswer", true},
         {"after", {R"({"type":"error","message":"flow failed"})"}}}}});
  auto id = account("anthropic");
  auto started = call_async("llm_provider_auth_start", {{"request", {{"accountId", id}, {"authType", "oauth"}}}});

  auto device = event(0);
  EXPECT_EQ(device["method"], "notify");
  EXPECT_EQ(device["message"], "ABCD-1234");
  EXPECT_EQ(device["notifyType"], "info");
  EXPECT_TRUE(device["id"].get<std::string>().starts_with("provider-auth-notify:"));
  auto bare = event(1);
  EXPECT_EQ(bare["message"], "Provider authentication updated");
  EXPECT_TRUE(bare["authEvent"].is_null());
  auto prompt = event(2);
  EXPECT_EQ(prompt["method"], "select");
  EXPECT_EQ(prompt["title"], "Pick");
  EXPECT_EQ(prompt["options"], json::array({"a"}));
  EXPECT_EQ(prompt["optionDetails"], json::parse(R"([{"id":"a","label":"A"},{"label":"B"}])"));
  EXPECT_EQ(prompt["executionId"], device["executionId"]);

  auto refused = respond({{"id", "provider-auth:s1"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.value.contains("incidentId")) << refused.value;
  EXPECT_TRUE(respond({{"id", "provider-auth:s1"}, {"confirmed", false}}).ok);
  EXPECT_FALSE(respond({{"id", "provider-auth:s1"}, {"value", "again"}}).ok);

  ASSERT_EQ(started.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(text(started.get()), "运行时不可用: flow failed");
  auto row = account_row(id);
  EXPECT_EQ(row.verification_status, "failed");
  EXPECT_EQ(row.last_test_error_code, "authentication");
  auto runs = seen()["runs"];
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1]["answers"], json::array({R"({"id":"provider-auth:s1","type":"prompt_response","value":"false"})"}));
  EXPECT_EQ(runs[1]["requestLine"], R"({"action":"login","authType":"oauth","provider":"anthropic"})");
}

TEST_F(ProviderAuthTest, AnswersOfOnePromptAreWrittenOneAtATime) {
  // Long enough for the second answer to come while the first still waits.
  service_->set_limits({.answer = 1s});
  const std::string prompt = R"({"type":"prompt","id":"provider-auth:p1","prompt":null})";
  use_standin({{"check",
                {{"lines", {prompt}},
                 {"stopReading", true},
                 {"later", {R"({"type":"result","result":{"providerId":"anthropic","authenticated":false}})"}}}}});
  auto id = account("anthropic");
  auto checked = call_async("llm_provider_auth_check", {{"accountId", id}});
  auto asked = event(0);
  EXPECT_EQ(asked["method"], "input");
  EXPECT_EQ(asked["title"], "Provider authentication");
  EXPECT_EQ(asked["inputType"], "text");
  EXPECT_FALSE(asked.contains("placeholder"));
  const int helper = seen()["runs"][0]["pid"];

  // The helper reads nothing, so a long answer fills the pipe and waits.
  auto first = call_async("agent_extension_ui_respond",
                          {{"response", {{"id", "provider-auth:p1"}, {"value", std::string(1 << 20, 'v')}}}});
  for (int i = 0; i < 1000 && !stdin_holds_bytes(helper); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(stdin_holds_bytes(helper)) << "the first answer was never written";
  // Invalid input and time-outs carry their own fault codes.
  EXPECT_EQ(fault_code(respond({{"id", "provider-auth:p1"}, {"value", "short"}})), "OVX-CORE-9001");
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(fault_code(first.get()), "OVX-NET-2002");
  // The flag was cleared: the retry is written again (and times out again,
  // with nothing beside it to wait for).
  service_->set_limits({.answer = 100ms});
  EXPECT_EQ(fault_code(respond({{"id", "provider-auth:p1"}, {"value", "short"}})), "OVX-NET-2002");

  // Only now does the helper send its result.
  ASSERT_EQ(::kill(helper, SIGUSR2), 0);
  ASSERT_EQ(checked.wait_for(120s), std::future_status::ready);
  EXPECT_TRUE(checked.get().ok);
  EXPECT_EQ(fault_code(respond({{"id", "provider-auth:p1"}, {"value", "late"}})), "OVX-CORE-9001");
}

// The settings page happens to wait for each sign-in command; the back end
// must not rely on it.
TEST_F(ProviderAuthTest, ACheckThatEndsAfterASignOutDoesNotUndoIt) {
  auto logs = orvane::testing::capture_logs("debug");
  use_standin({{"check",
                {{"lines", {R"({"type":"notify"})"}},
                 {"later", {R"({"type":"result","result":{"providerId":"anthropic","authenticated":true}})"}}}},
               {"logout", {{"lines", {R"({"type":"result","result":{"providerId":"anthropic","authenticated":false}})"}}}}});
  auto id = account("anthropic");
  auto checked = call_async("llm_provider_auth_check", {{"accountId", id}});
  event(0);  // the check's helper runs and holds its signed-in answer back
  const int check_helper = seen()["runs"][0]["pid"];

  auto logged_out = call_async("llm_provider_auth_logout", {{"accountId", id}});
  // The sign-out is either through already or queued behind the check.
  ASSERT_TRUE(orvane::testing::eventually([&] {
    return logged_out.wait_for(0s) == std::future_status::ready ||
           !logs->with_message("Provider 认证操作等待同一账号的前一操作").empty();
  }));
  ASSERT_EQ(::kill(check_helper, SIGUSR2), 0);

  ASSERT_EQ(checked.wait_for(120s), std::future_status::ready);
  auto check_answer = checked.get();
  ASSERT_TRUE(check_answer.ok) << check_answer.value;
  EXPECT_EQ(plain(check_answer)["authenticated"], true);
  ASSERT_EQ(logged_out.wait_for(120s), std::future_status::ready);
  auto logout_answer = logged_out.get();
  ASSERT_TRUE(logout_answer.ok) << logout_answer.value;
  auto row = account_row(id);
  EXPECT_EQ(row.verification_status, "failed");
  EXPECT_EQ(row.last_test_error_code, "credential_missing");
  auto runs = seen()["runs"];
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(json::parse(runs[1]["requestLine"].get<std::string>())["action"], "logout");
}

// A sign-in waits for the user for minutes: a new sign-in or a sign-out of
// the account ends it rather than queueing behind it.
TEST_F(ProviderAuthTest, ANewSignInOrASignOutEndsThePendingSignIn) {
  const std::string signed_in = R"({"type":"result","result":{"providerId":"anthropic","authenticated":true}})";
  use_standin(
      {{"catalog",
        {{"lines",
          {R"({"type":"result","result":[{"providerId":"anthropic","displayName":"A","authMethods":[{"authType":"api_key","label":"K","interactive":true}],"modelIds":[]}]})"}}}},
       {"login",
        {{"lines", {R"({"type":"prompt","id":"provider-auth:key","prompt":{"type":"password"}})"}},
         {"awaitAnswer", true},
         {"after", {signed_in}}}},
       {"logout", {{"lines", {R"({"type":"result","result":{"providerId":"anthropic","authenticated":false}})"}}}}});
  auto id = account("anthropic");
  const json start = {{"request", {{"accountId", id}, {"authType", "api_key"}}}};
  const std::string replaced = "provider sign-in was replaced by a later sign-in or sign-out";

  auto first = call_async("llm_provider_auth_start", start);
  auto first_prompt = event(0);
  auto second = call_async("llm_provider_auth_start", start);
  ASSERT_EQ(first.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(text(first.get()), replaced);
  auto second_prompt = event(1);
  EXPECT_NE(second_prompt["executionId"], first_prompt["executionId"]);

  auto logged_out = call("llm_provider_auth_logout", {{"accountId", id}});
  ASSERT_TRUE(logged_out.ok) << logged_out.value;
  ASSERT_EQ(second.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(text(second.get()), replaced);
  EXPECT_EQ(fault_code(respond({{"id", "provider-auth:key"}, {"value", "late"}})), "OVX-CORE-9001");

  auto row = account_row(id);
  EXPECT_EQ(row.verification_status, "failed");
  EXPECT_EQ(row.last_test_error_code, "credential_missing");
  std::vector<std::string> actions;
  auto runs = seen()["runs"];
  for (const auto& run : runs) {
    actions.push_back(json::parse(run["requestLine"].get<std::string>())["action"]);
    EXPECT_NE(::kill(run["pid"].get<int>(), 0), 0) << "a helper still runs";
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"catalog", "login", "catalog", "login", "logout"}));
}

TEST_F(ProviderAuthTest, ServiceErrorsOfAnswersAndResources) {
  struct Case {
    product::ExtensionUiResponse response;
    std::string display;
  };
  const std::vector<Case> cases = {
      {{"provider-auth:x", std::nullopt, std::nullopt, std::nullopt}, "非法输入: provider auth response has no value"},
      {{"provider-auth:x", std::nullopt, std::nullopt, false}, "非法输入: provider auth response has no value"},
      {{"provider-auth:x", "v", std::nullopt, std::nullopt}, "非法输入: provider auth UI request is no longer pending"},
  };
  for (const auto& c : cases) {
    auto result = st::run_task(rt_, service_->respond(c.response));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), c.display);
  }
  EXPECT_EQ(ProviderAuthService::prompt_response_message({"provider-auth:x", "v", true, true})->dump(),
            R"({"cancelled":true,"id":"provider-auth:x","type":"prompt_response"})");

  // Helper files only under resources/agent-runtime still start.
  use_standin({{"catalog", {{"lines", {R"({"type":"result","result":[]})"}}}}},
              resources() / "resources" / "agent-runtime");
  EXPECT_EQ(service_->runtime_resource_root().value(), resources() / "resources" / "agent-runtime");
  EXPECT_TRUE(call("llm_provider_auth_catalog").ok);
  fs::remove(standin_root_ / "runtime-manifest.json");
  EXPECT_EQ(text(call("llm_provider_auth_catalog")), "运行时不可用: bundled provider auth helper is unavailable");
}

}  // namespace
}  // namespace orvane::agent_runtime::provider_auth

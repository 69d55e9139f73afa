// The provider credential backend behind a real control server: accounts in
// a real database with their secrets in the test session's Secret Service,
// the managed route's token refreshed against the fake cloud.
#include "agent_runtime/adapters/provider_credential_control.hpp"
#include "agent_runtime/control_test_support.hpp"
#include "auth/session_state.hpp"
#include "config/config_service.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/memory_credential_store.hpp"
#include "llm/provider/service.hpp"
#include "platform/secret_service_store.hpp"
#include "storage/engine.hpp"
#include "util/uuid.hpp"

namespace {

using namespace orvane::agent_runtime::testing;
using orvane::OrvaneError;
using orvane::agent_runtime::adapters::ProviderCredentialControl;
using orvane::fakes::FakeCloud;
namespace provider = orvane::llm::provider;
namespace st = orvane::storage::testing;

// The Secret Service, with its reads counted.
class CountingSecretService final : public orvane::platform::CredentialStore {
 public:
  // Only reads are counted; set and remove pass straight through.
  std::expected<std::optional<std::string>, std::string> get(std::string_view service,
                                                             std::string_view account) override {
    ++gets;
    return store.get(service, account);
  }
  std::expected<void, std::string> set(std::string_view service, std::string_view account,
                                       std::string_view secret) override {
    return store.set(service, account, secret);
  }
  std::expected<bool, std::string> remove(std::string_view service, std::string_view account) override {
    return store.remove(service, account);
  }
  // Public so that a test can look at or change the stored secrets directly, without moving the
  // count.
  orvane::platform::SecretServiceStore store;
  // Atomic, so reads made on behalf of a server can be counted while the test thread loads the
  // value.
  std::atomic<int> gets{0};
};

// The managed route has a fixed account id and no account row behind it: the tests get its
// credential by signing in, not by calling account().
const cs::CredentialRoute kManaged{"orvane", "__orvane_managed__"};

// Builds the chain a server reads through: the counted Secret Service under the provider service,
// and a config service whose sign-in tokens lie in a separate memory store. A test makes accounts
// or signs in, calls serve() with the routes the server may use, then connects and sends requests.
class ProviderCredentialControlTest : public ControlServerStorageTest {
 protected:
  void SetUp() override {
    ControlServerStorageTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the lines below would use a storage that was never set up.
    if (HasFatalFailure()) return;
    // A real write, so that a missing Secret Service fails here with a clear message and not later
    // inside some test.
    auto probe = keyring->store.set("orvane.test.probe", "probe", "ready");
    ASSERT_TRUE(probe.has_value()) << "the Secret Service is needed (run inside the test session): " << probe.error();
    // The sign-in tokens stay out of keyring, so reading them does not add to its count of gets.
    auto tokens = std::make_shared<orvane::config::token_store::AuthTokenStore>(token_store);
    auto loaded = run(orvane::config::ConfigService::load_with_token_store(storage->pool(), storage->writer(), tokens));
    ASSERT_TRUE(loaded.has_value());
    cfg = *loaded;
    // The provider service reads its secrets through the same keyring object the tests hold, which
    // is what makes the count meaningful.
    service = std::make_shared<provider::LlmProviderService>(
        storage, std::make_shared<provider::SystemLlmSecretStore>(keyring), cfg);
    // Points the proxy address at the fake cloud, so that a token refresh lands there and can be
    // counted.
    auto settings = cfg->get();
    settings.orvane_proxy_url = cloud.base_url();
    ASSERT_TRUE(run(cfg->update(settings)).has_value());
  }
  void TearDown() override {
    // The Secret Service outlives the test, so each secret made by account() is removed by hand.
    // If SetUp stopped early the list is empty and nothing is touched.
    for (const auto& id : accounts) (void)keyring->store.remove(provider::kSecretService, provider::secret_ref_for(id));
    ControlServerTest::TearDown();
  }

  // An account with its secret in the Secret Service; the id is unique to this run.
  std::string account(std::string provider_id, provider::StringMap config_values, provider::StringMap secrets,
                      bool enabled = true) {
    std::string id = "acct-" + orvane::util::new_uuid_v4();
    provider::UpsertProviderAccountRequest r{id, provider_id, "Account", "api_key", std::move(config_values),
                                             std::move(secrets), enabled};
    auto saved = run(service->upsert_account(r));
    EXPECT_TRUE(saved.has_value()) << saved.error().display();
    // Recorded even when the save failed, so that TearDown also removes a secret that was written
    // before the failure.
    accounts.push_back(id);
    return id;
  }

  // Signs in with an access token that has expires_in seconds left. The session itself always gets
  // a day, so only the access token can be near its end: 100 calls for a refresh in these tests,
  // 7200 does not.
  void signed_in(std::string token, std::int64_t expires_in) {
    auto s = cfg->get();
    s.device_token = std::move(token);
    s.refresh_token = "refresh-0";
    s.access_token_expires_at = orvane::auth::now_unix_seconds() + expires_in;
    s.auth_session_expires_at = orvane::auth::now_unix_seconds() + 86400;
    s.user_id = "user-1";
    ASSERT_TRUE(run(cfg->update(s)).has_value());
  }

  // Starts one more server whose credential backend is limited to routes, and returns that
  // backend. The server is kept in servers, so it goes on running after the call. The default
  // model "M" shows up again in the Azure deployment map.
  std::shared_ptr<ProviderCredentialControl> serve(std::set<cs::CredentialRoute> routes, std::string model = "M") {
    auto backend = std::make_shared<ProviderCredentialControl>(service, cfg, std::move(model), std::move(routes));
    auto started = try_start(config_for(), {tools, backend, trust});
    EXPECT_TRUE(started.has_value()) << started.error().display();
    servers.push_back(std::move(*started));
    return backend;
  }
  // The number of servers so far makes the name unique: cred0, then cred1. It is read before the
  // new server is added.
  cs::ControlServerConfig config_for() { return ControlServerTest::config("cred" + std::to_string(servers.size())); }

  static Json route_json(const cs::CredentialRoute& r) { return {{"providerId", r.provider_id}, {"accountId", r.account_id}}; }

  std::shared_ptr<CountingSecretService> keyring = std::make_shared<CountingSecretService>();
  std::shared_ptr<orvane::testing::MemoryCredentialStore> token_store =
      std::make_shared<orvane::testing::MemoryCredentialStore>();
  std::shared_ptr<orvane::config::ConfigService> cfg;
  std::shared_ptr<provider::LlmProviderService> service;
  // Runs on the executor of the base fixture's runtime, which as a base member is destroyed after
  // the cloud.
  FakeCloud cloud{rt.executor()};
  std::vector<std::string> accounts;
};

// Both accounts exist and have a secret, so a refusal for the second can only come from the route
// set, not from a missing credential.
TEST_F(ProviderCredentialControlTest, AServerServesOnlyItsOwnRoutes) {
  auto mine = account("openai", {}, {{"apiKey", "sk-mine"}});
  auto other = account("openai", {}, {{"apiKey", "sk-other"}});
  serve({{"openai", mine}});
  auto client = connect();
  EXPECT_EQ(client.request("credential.read", route_json({"openai", mine}))["result"]["credential"]["key"], "sk-mine");
  for (const char* method : {"credential.read", "credential.delete", "credential.modify.begin"})
    EXPECT_EQ(client.request(method, route_json({"openai", other}))["error"], "forbidden") << method;
  // One foreign route is enough to refuse the list request as a whole; the answer is an error, not
  // an empty list.
  EXPECT_EQ(client.request("credential.list", Json{{"routes", {route_json({"openai", other})}}})["error"], "forbidden");
  // The managed route has no special standing: a server that was not given it refuses it like any
  // other.
  EXPECT_EQ(client.request("credential.read", route_json(kManaged))["error"], "forbidden");
}

// Follows the managed route from signed out to signed in, then tries to delete and to replace its
// credential from the client side.
TEST_F(ProviderCredentialControlTest, TheManagedRouteIsTheDeviceTokenAndHostOwned) {
  serve({kManaged});
  auto client = connect();
  Json list = {{"routes", {route_json(kManaged)}}};
  // Signed out is not an error: the list is empty and the read gives a null credential.
  EXPECT_EQ(client.request("credential.list", list)["result"], (Json{{"credentials", Json::array()}}));
  EXPECT_EQ(client.request("credential.read", route_json(kManaged))["result"], (Json{{"credential", nullptr}}));

  signed_in("device-1", 7200);
  EXPECT_EQ(client.request("credential.list", list)["result"],
            Json::parse(R"({"credentials":[{"providerId":"orvane","type":"api_key"}]})"));
  EXPECT_EQ(client.request("credential.delete", route_json(kManaged))["error"], "forbidden");
  // The result of begin is not asserted. What counts is that the commit is refused and that the
  // device token in the config is still the old one afterwards.
  auto lease = client.request("credential.modify.begin", route_json(kManaged))["result"]["leaseId"];
  Json commit = route_json(kManaged);
  commit.update({{"leaseId", lease}, {"changed", true}, {"credential", {{"type", "api_key"}, {"key", "mine"}}}});
  EXPECT_EQ(client.request("credential.modify.commit", commit)["error"], "forbidden");
  EXPECT_EQ(cfg->get().device_token, "device-1");
}

// The old token still has 100 seconds to run when it is read, so the refresh is expected ahead of
// expiry and not because of it.
TEST_F(ProviderCredentialControlTest, TheManagedTokenIsRefreshedBeforeItExpiresAndNeverCached) {
  // The answer's expiry is 7200 seconds ahead, so the refreshed token is not itself due for
  // another refresh.
  auto fresh = FakeCloud::token_answer("user-1", "user@example.test", orvane::auth::now_unix_seconds() + 7200);
  cloud.on_json("POST", "/auth/refresh", 200, fresh);
  signed_in("device-old", 100);
  serve({kManaged});
  auto client = connect();
  auto read = client.request("credential.read", route_json(kManaged));
  // The expected key is taken from the fake's own answer, which ties the credential to the refresh
  // and not to the stored token.
  EXPECT_EQ(read["result"]["credential"], (Json{{"type", "api_key"}, {"key", fresh["tokens"]["access_token"]}}));
  EXPECT_EQ(cloud.requests("POST", "/auth/refresh").size(), 1u);

  // A token changed later is what the next read gives.
  signed_in("device-new", 7200);
  EXPECT_EQ(client.request("credential.read", route_json(kManaged))["result"]["credential"]["key"], "device-new");
  // Still one refresh in total: the second token has 7200 seconds left and is handed on as it is.
  EXPECT_EQ(cloud.requests("POST", "/auth/refresh").size(), 1u);
}

// The refresh endpoint is set to fail with 500, so an attempted refresh would leave a trace in the
// requests, and the empty list at the end shows there was none.
TEST_F(ProviderCredentialControlTest, ATokenWithoutARefreshTokenIsHandedOnAsItIs) {
  // The release check's transient token: no refresh token, no expiry.
  cloud.on_json("POST", "/auth/refresh", 500, Json{{"detail", "unexpected"}});
  cfg->set_transient_device_token("smoke-1");
  serve({kManaged});
  auto client = connect();
  EXPECT_EQ(client.request("credential.read", route_json(kManaged))["result"]["credential"],
            (Json{{"type", "api_key"}, {"key", "smoke-1"}}));
  EXPECT_TRUE(cloud.requests("POST", "/auth/refresh").empty());
}

// The account is stored under the provider id azure_openai but served as azure-openai-responses,
// so the route's provider id need not equal the account's.
TEST_F(ProviderCredentialControlTest, AzureCredentialsCarryTheDeploymentOfTheModel) {
  auto azure = account("azure_openai",
                       {{"baseUrl", "https://res.openai.azure.com"}, {"deployment", "D"}, {"apiVersion", "2025-04-01-preview"}},
                       {{"apiKey", "sk-azure"}});
  cs::CredentialRoute route{"azure-openai-responses", azure};
  serve({route});
  auto client = connect();
  auto credential = client.request("credential.read", route_json(route))["result"]["credential"];
  EXPECT_EQ(credential["type"], "api_key");
  EXPECT_EQ(credential["key"], "sk-azure");
  // The map pairs the served model with the account's deployment: serve() defaults the model to
  // "M" and the account says "D", giving "M=D".
  EXPECT_EQ(credential["env"]["AZURE_OPENAI_DEPLOYMENT_NAME_MAP"], "M=D");
}

// Two halves: a repeated read must not reach the Secret Service, and a commit must replace both
// the cached credential and the stored one.
TEST_F(ProviderCredentialControlTest, AnOwnKeyRouteIsReadFromTheStoreOnceUntilItChanges) {
  auto id = account("openai", {}, {{"apiKey", "sk-1"}});
  cs::CredentialRoute route{"openai", id};
  auto backend = serve({route});
  auto client = connect();
  EXPECT_EQ(client.request("credential.read", route_json(route))["result"]["credential"]["key"], "sk-1");
  // Saving the account may read the store as well, so the test compares the count before and after
  // the second read and expects no fixed number.
  const int after_first = keyring->gets.load();
  EXPECT_EQ(client.request("credential.read", route_json(route))["result"]["credential"]["key"], "sk-1");
  EXPECT_EQ(keyring->gets.load(), after_first);

  // A change takes two requests: begin hands out a lease, and commit has to name it along with the
  // new credential.
  auto lease = client.request("credential.modify.begin", route_json(route))["result"]["leaseId"];
  Json commit = route_json(route);
  commit.update({{"leaseId", lease}, {"changed", true}, {"credential", {{"type", "oauth"}, {"access", "a"}}}});
  EXPECT_EQ(client.request("credential.modify.commit", commit)["result"]["credential"]["access"], "a");
  EXPECT_EQ(client.request("credential.read", route_json(route))["result"]["credential"],
            (Json{{"type", "oauth"}, {"access", "a"}}));
  // Read through keyring->store, past the backend and its cache, to show that the commit reached
  // the Secret Service itself.
  auto stored = Json::parse(*keyring->store.get(provider::kSecretService, provider::secret_ref_for(id)).value());
  EXPECT_EQ(stored["credential"], (Json{{"type", "oauth"}, {"access", "a"}}));
  EXPECT_EQ(stored["version"], 1);
}

TEST_F(ProviderCredentialControlTest, DeleteRemovesTheCredentialAndMarksTheAccountFailed) {
  auto id = account("openai", {}, {{"apiKey", "sk-1"}});
  cs::CredentialRoute route{"openai", id};
  serve({route});
  auto client = connect();
  ASSERT_EQ(client.request("credential.read", route_json(route))["ok"], true);  // cached first
  EXPECT_EQ(client.request("credential.delete", route_json(route))["result"], Json::object());
  // Deleting also changes the account's row in the database, so the summary is fetched through the
  // service and not over the socket.
  auto summary = run(service->get_account(id));
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->verification_status, "failed");
  EXPECT_EQ(summary->last_test_error_code, "credential_missing");
  // The credential is gone; the key typed in the page stays among the account's values.
  auto stored = Json::parse(*keyring->store.get(provider::kSecretService, provider::secret_ref_for(id)).value());
  EXPECT_FALSE(stored.contains("credential"));
}

// Calls ensure_available directly, with no server in between. The messages tell apart a credential
// that is not there from one that could not be looked up for this route.
TEST_F(ProviderCredentialControlTest, ThePreflightNamesWhatIsMissing) {
  auto keyless = account("openai", {}, {});
  auto disabled = account("openai", {}, {{"apiKey", "sk"}}, false);
  auto ready = account("openai", {}, {{"apiKey", "sk"}});
  // An anthropic account that the backend below serves under openai, so route and account disagree
  // on the provider.
  auto mismatched = account("anthropic", {}, {{"apiKey", "sk"}});
  ProviderCredentialControl backend(service, cfg, "M",
                                    {kManaged, {"openai", keyless}, {"openai", disabled}, {"openai", ready},
                                     {"openai", mismatched}});
  struct Case {
    cs::CredentialRoute route;
    std::optional<std::string> message;
  };
  // Nobody is signed in, which makes the managed route unavailable. A disabled account reads the
  // same as one without a key, while a provider mismatch and a route outside the set share the
  // other message.
  const Case cases[] = {
      {kManaged, "managed provider credential is unavailable"},
      {{"openai", keyless}, "selected provider credential is unavailable"},
      {{"openai", disabled}, "selected provider credential is unavailable"},
      {{"openai", ready}, std::nullopt},
      {{"openai", mismatched}, "selected provider credential cannot be read from the system credential store"},
      {{"openai", "not-served"}, "selected provider credential cannot be read from the system credential store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route.account_id);
    auto checked = run(backend.ensure_available(c.route));
    if (!c.message) {
      EXPECT_TRUE(checked.has_value()) << checked.error().display();
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().kind(), OrvaneError::Kind::RuntimeUnavailable);
    EXPECT_EQ(checked.error().detail(), *c.message);
  }
  // Two warnings for four failures: only the mismatched and the unserved route are logged, in the
  // order of the cases, and a credential that is simply absent is not.
  auto warnings = logs->with_message("selected provider credential preflight failed");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].text("source_kind"), "securityViolation");
  EXPECT_EQ(warnings[0].text("operation"), "agent.runtime.credential_preflight");
}

}  // namespace

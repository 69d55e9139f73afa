// Pairing through the stand-in's setup: the QR image, the stored account
// and its secret in the Secret Service, failed and timed-out setups, the
// allow-list, the identity window (and the bridge's gate while it is open),
// disconnection, resumption, the storage consent and the receipts.
#include "im_runtime/im_runtime_test_support.hpp"

#include "fakes/block_on.hpp"
#include "util/file_read.hpp"

namespace {

using namespace orvane::im_runtime::testing;
namespace bridge = orvane::im_runtime::bridge;
namespace im_secrets = orvane::im_runtime::secret_store;

class ImPairing : public ImRuntimeFixture {
 protected:
  // The base fixture must be up before install() can run. Derived fixtures change their limits
  // before calling this.
  void SetUp() override {
    ImRuntimeFixture::SetUp();
    install();
  }
  // Creates the marker that a setup started with awaitScan waits for, so the test decides when the
  // QR image counts as scanned.
  void scan() { std::ofstream(runtime_dir() / "fake-scanned") << "1"; }
  json connect(const std::string& platform) { return ok("im_runtime_connect", {{"request", {{"platform", platform}}}}); }
  std::string config_text() { return *orvane::util::read_whole_file(config_file()); }
  // The connectors alone: the agent a connector starts comes and goes on its own.
  std::string running_pid_list() {
    auto pids = connector_processes();
    std::erase_if(pids, [](int pid) {
      return orvane::testing::read_file("/proc/" + std::to_string(pid) + "/cmdline").find("cc-connect") == std::string::npos;
    });
    // Sorting makes two lists comparable as plain text: pids 42 and 7 always give "7,42,". An
    // equal text means the same processes are still running, a different one that they were
    // restarted.
    std::sort(pids.begin(), pids.end());
    std::string out;
    for (int pid : pids) out += std::to_string(pid) + ",";
    return out;
  }
  // Talks to the bridge directly with its own token, so a test can prompt without relying on a
  // connector.
  bridge::testing::Answer bridge_post(const std::string& route, const std::string& body) {
    return bridge::testing::parse_answer(bridge::testing::send_raw(
        bridge_handle->port(), bridge::testing::request_text("POST", route, body, bridge_handle->token())));
  }
  // Pairs WeChat through the setup and waits for the identity window.
  void pair_wechat() {
    // The ASSERT below needs a function returning void, and when it fails it leaves only this
    // helper, not the test that called it.
    connect("wechat");
    ASSERT_TRUE(phase_becomes("wechat", "needs_authorization"));
  }
  // A WeChat setup with these switches fails with `code`, leaving no account
  // and no platform entry in the file.
  void expect_failed_setup(const json& setup, const std::string& code) {
    // The switches are written before connecting so that the setup started by connect finds them.
    switches({{"setup", setup}});
    connect("wechat");
    ASSERT_TRUE(phase_becomes("wechat", "failed")) << code;
    EXPECT_EQ(connection("wechat")["errorCode"], code);
    EXPECT_EQ(sql("SELECT count(*) FROM im_accounts"), "0");
    // The missing platform block shows that whatever the setup wrote for its platform, credentials
    // included, has been taken out of the file again.
    EXPECT_EQ(config_text().find("[[projects.platforms]]"), std::string::npos) << code;
  }
};

// The request reader knows telegram, so its refusal comes from pairing itself, before any process
// is started. "WeChat" fails because the names are case-sensitive. The status call also shows that
// a platform may be given as an object with one null member.
TEST_F(ImPairing, OnlyWeChatAndLarkCanBePaired) {
  auto reply = call("im_runtime_connect", {{"request", {{"platform", "telegram"}}}});
  EXPECT_EQ(reply.code(), "OVX-CORE-9001");
  EXPECT_FALSE(call("im_runtime_connect", {{"request", {{"platform", "WeChat"}}}}).ok);
  EXPECT_TRUE(connector_processes().empty());
  EXPECT_EQ(ok("im_runtime_connection_status", {{"platform", {{"lark", nullptr}}}})["phase"], "disconnected");
}

TEST_F(ImPairing, WeChatPairsWithItsTokenOnlyInTheSecretService) {
  // awaitScan holds the setup open long enough to observe the phases before the scan, and dump
  // records the arguments each run was given.
  switches({{"setup", {{"awaitScan", true}}}, {"dump", true}});
  auto first = connect("wechat");
  EXPECT_EQ(first["phase"], "waiting_for_qr");
  // The phase is reported before the setup has produced its image, so the URL is null at first and
  // has to be polled for.
  EXPECT_EQ(first["qrImageDataUrl"], nullptr);
  EXPECT_EQ(first["errorCode"], nullptr);
  ASSERT_TRUE(eventually([&] { return connection("wechat")["qrImageDataUrl"].is_string(); }));
  EXPECT_TRUE(connection("wechat")["qrImageDataUrl"].get<std::string>().starts_with("data:image/png;base64,"));
  // Connecting again while a setup is pending reports that setup's phase and starts no other,
  // which is why only one setup run has been dumped.
  EXPECT_EQ(connect("wechat")["phase"], "waiting_for_qr");
  auto setups = dumps("setup");
  ASSERT_EQ(setups.size(), 1u);
  EXPECT_EQ(setups[0]["argv"], json({"weixin", "setup", "--project", "orvane", "--config", config_file().string(),
                                     "--qr-image", (data_dir() / "wechat-setup-qr.png").string()}));

  scan();
  ASSERT_TRUE(phase_becomes("wechat", "needs_authorization"));
  // The row keeps the public option account_id and a reference to the secret. The token itself is
  // found only under that reference in the Secret Service.
  EXPECT_EQ(sql("SELECT provider || '|' || display_name_masked || '|' || status || '|' || credential_ref || '|' || "
                "config_json FROM im_accounts WHERE id = 'cc-connect-wechat'"),
            "cc-connect|微信|connected|account:cc-connect-wechat|{\"account_id\":\"bot-1\"}");
  EXPECT_EQ(secret("account:cc-connect-wechat"), std::optional<std::string>(R"({"token":"fake-wechat-token"})"));
  // The file names an environment variable where the token would stand, so the token must not
  // appear in it even though the setup has just obtained it.
  const std::string config = config_text();
  EXPECT_NE(config.find("token = \"${ORVANE_CC_WEIXIN_TOKEN}\""), std::string::npos);
  EXPECT_EQ(config.find("fake-wechat-token"), std::string::npos);
  // The connector already runs at this point although no one is on the allow-list: the identity
  // window needs it to answer.
  auto status = ok("im_runtime_status");
  EXPECT_EQ(status["processStatus"], "running");
  EXPECT_EQ(status["activeProcesses"][0]["platform"], "wechat");
}

TEST_F(ImPairing, LarkReplacesAnOlderAccountOfAnotherProvider) {
  // This row has a different id, so storing the new account under cc-connect-lark would not
  // overwrite it. Pairing has to delete the old row and its secret as well, leaving one account
  // for the platform.
  exec("INSERT INTO im_accounts (id, platform, provider, credential_ref, status) "
       "VALUES ('legacy-lark', 'lark', 'legacy', 'account:legacy-lark', 'connected')");
  put_secret("account:legacy-lark", "{}");
  connect("lark");
  ASSERT_TRUE(phase_becomes("lark", "needs_authorization"));
  EXPECT_EQ(sql("SELECT count(*) FROM im_accounts WHERE platform = 'lark'"), "1");
  EXPECT_EQ(secret("account:legacy-lark"), std::nullopt);
  EXPECT_EQ(secret("account:cc-connect-lark"),
            std::optional<std::string>(R"({"app_id":"cli_fake_app","app_secret":"fake-lark-secret"})"));
  // Lark has two secret values, app_id and app_secret, so only the domain remains among the public
  // options.
  EXPECT_EQ(sql("SELECT config_json FROM im_accounts WHERE id = 'cc-connect-lark'"), R"({"domain":"feishu"})");
  EXPECT_EQ(config_text().find("fake-lark-secret"), std::string::npos);
}

// The setup limit (ten minutes in the product) shortened to 300 ms: only a
// setup that hangs meets it.
class ImPairingShortSetup : public ImPairing {
 protected:
  // The limit is changed before the base SetUp runs, so the runtime is brought up with the short
  // value.
  void SetUp() override {
    limits.setup_timeout = std::chrono::milliseconds(300);
    ImPairing::SetUp();
  }
};

// The identity window (five minutes in the product) shortened to 2 s, longer
// than a connector's start and stop take.
class ImPairingShortWindow : public ImPairing {
 protected:
  void SetUp() override {
    limits.identity_window = std::chrono::seconds(2);
    ImPairing::SetUp();
  }
};

TEST_F(ImPairing, FailedSetupsShowTheirCodeAndLeaveNoSecretInTheFile) {
  struct Case {
    json setup;
    std::string code;
  };
  // A setup that ends with an empty token reports plain "config", while a non-zero exit has a code
  // of its own. The second case starts from the first one's failed phase, so connect must also be
  // able to begin again after a failure.
  const Case cases[] = {
      {{{"token", ""}}, "config"},
      {{{"exit", 1}}, "im_runtime_setup_failed"},
  };
  for (const auto& c : cases) expect_failed_setup(c.setup, c.code);
  EXPECT_TRUE(eventually([&] { return connector_processes().empty(); }));
}

TEST_F(ImPairingShortSetup, ASetupThatHangsTimesOutAndLeavesNoSecretInTheFile) {
  expect_failed_setup({{"hang", true}}, "im_runtime_setup_timed_out");
  // A hanging setup does not end by itself, so an empty process list means the timeout also ended
  // the process.
  EXPECT_TRUE(eventually([&] { return connector_processes().empty(); }));
}

TEST_F(ImPairing, TheAllowListConnectsAndTheWindowOnlyServesWhoami) {
  pair_wechat();
  // While the window is open the bridge refuses prompts before any session is reserved.
  auto created = bridge_post("/v1/acp/session/new", "{}");
  // Opening a session is allowed during the window; only prompting is refused. The same session
  // and body are used again below, once a user is listed.
  const std::string session = created.result().value("sessionId", "");
  const std::string body = json({{"sessionId", session}, {"prompt", "hi"}}).dump();
  auto refused = bridge_post("/v1/acp/session/prompt", body);
  EXPECT_EQ(refused.code(), "im_acp_invalid_request");
  // No bind was recorded, so the refusal came before the agent was involved.
  EXPECT_TRUE(agent->copy(agent->binds).empty());

  auto window_pids = running_pid_list();
  EXPECT_EQ(ok("im_runtime_begin_authorization", {{"platform", "wechat"}})["phase"], "needs_authorization");
  EXPECT_NE(running_pid_list(), window_pids);  // a second window restarts with a new id

  for (const std::string& refused_id : {std::string(257, 'a'), std::string("a b"), std::string("*")})
    EXPECT_EQ(call("im_runtime_set_allow_from", {{"request", {{"platform", "wechat"}, {"userId", refused_id}}}}).code(),
              "OVX-CORE-9001");
  // The id is stored trimmed, and listing it ends the need for authorization at once.
  auto connected = ok("im_runtime_set_allow_from", {{"request", {{"platform", "wechat"}, {"userId", " u1 "}}}});
  EXPECT_EQ(connected["phase"], "connected");
  EXPECT_EQ(sql("SELECT json_extract(config_json, '$.allow_from') FROM im_accounts"), "u1");
  // A second id replaces the first: the stored list becomes "u2", not "u1,u2".
  ok("im_runtime_set_allow_from", {{"request", {{"platform", "wechat"}, {"userId", "u2"}}}});
  EXPECT_EQ(sql("SELECT json_extract(config_json, '$.allow_from') FROM im_accounts"), "u2");
  EXPECT_NE(config_text().find("allow_from = \"u2\""), std::string::npos);

  // This checks only that the window's refusal is gone. Whatever else the prompt may answer is not
  // the subject here.
  auto prompted = bridge_post("/v1/acp/session/prompt", body);
  EXPECT_NE(prompted.code(), "im_acp_invalid_request") << prompted.body;

  // With a user already listed, asking for authorization opens no window, and the equal pid lists
  // show that the connector was not restarted. Lark has no account at all, so the same call fails
  // for it.
  const auto pids = running_pid_list();
  EXPECT_EQ(ok("im_runtime_begin_authorization", {{"platform", "wechat"}})["phase"], "connected");
  EXPECT_EQ(running_pid_list(), pids);
  EXPECT_EQ(call("im_runtime_begin_authorization", {{"platform", "lark"}}).code(), "OVX-CORE-9001");
}

// The product's 750 ms start confirmation, inside which the stand-in's adapter prompts.
class ImPairingConfirmation : public ImPairing {
 protected:
  void SetUp() override {
    use_product_confirmation();
    ImPairing::SetUp();
  }
};

// The gate has to be closed before the connector is launched. If it closed only after the 750 ms
// confirmation, the adapter's early prompt would reach the agent.
TEST_F(ImPairingConfirmation, APromptDeliveredAsTheWindowConnectorStartsIsRefused) {
  // The stand-in's adapter prompts the bridge as soon as the connector runs
  // it, inside the start's confirmation wait.
  switches({{"adapter", {{"prompt", "hello"}}}});
  pair_wechat();
  json report;
  ASSERT_TRUE(eventually([&] {
    // A file that is missing, half written or not yet marked done just means another round. With
    // exceptions off, parse returns a discarded value for broken text, which is_object() then
    // rejects.
    auto text = orvane::util::read_whole_file(runtime_dir() / "fake-adapter.json");
    if (!text) return false;
    report = json::parse(*text, nullptr, false);
    return report.is_object() && report.value("done", false);
  }));
  // The count is asserted first because the lines below index both steps.
  ASSERT_EQ(report["steps"].size(), 2u) << report;
  EXPECT_EQ(report["steps"][0]["route"], "/v1/acp/session/new");
  EXPECT_EQ(report["steps"][1]["route"], "/v1/acp/session/prompt");
  EXPECT_EQ(report["steps"][1]["answer"]["error"]["code"], "im_acp_invalid_request") << report;
  EXPECT_TRUE(agent->copy(agent->binds).empty());
}

TEST_F(ImPairing, ASetupEndedByAStopFailsInsteadOfWaitingForItsQr) {
  switches({{"setup", {{"awaitScan", true}}}});
  connect("lark");
  ASSERT_TRUE(eventually([&] { return connection("lark")["qrImageDataUrl"].is_string(); }));
  // Stopping the runtime also ends a pending setup. The pairing must notice this, drop its image
  // and fail, since no scan can complete it any more.
  ok("im_runtime_stop");
  ASSERT_TRUE(phase_becomes("lark", "failed"));
  auto failed = connection("lark");
  EXPECT_EQ(failed["errorCode"], "im_runtime_setup_failed");
  EXPECT_EQ(failed["qrImageDataUrl"], nullptr);
  EXPECT_EQ(sql("SELECT count(*) FROM im_accounts"), "0");
  // The user can pair again.
  EXPECT_EQ(connect("lark")["phase"], "waiting_for_qr");
  // Cancels the new setup, which would otherwise still be waiting for a scan when the test ends.
  EXPECT_EQ(ok("im_runtime_disconnect", {{"platform", "lark"}})["phase"], "disconnected");
}

// The account's own key is derived from its id, so it is deleted even when no row exists to name
// it. A different reference in the row is deleted in addition, not instead.
TEST_F(ImPairing, DisconnectRemovesTheAccountsOwnSecretWhateverTheRowSays) {
  // No row (a finalisation that stored the secret and failed), or a row
  // naming another reference.
  for (const std::string row_ref : {"", "legacy-ref"}) {
    put_secret("account:cc-connect-wechat", R"({"token":"t"})");
    if (!row_ref.empty()) {
      exec("INSERT INTO im_accounts (id, platform, provider, credential_ref, status) "
           "VALUES ('cc-connect-wechat', 'wechat', 'cc-connect', '" + row_ref + "', 'connected')");
      put_secret(row_ref, R"({"token":"t"})");
    }
    EXPECT_EQ(ok("im_runtime_disconnect", {{"platform", "wechat"}})["phase"], "disconnected");
    EXPECT_EQ(secret("account:cc-connect-wechat"), std::nullopt) << row_ref;
    if (!row_ref.empty()) {
      EXPECT_EQ(secret(row_ref), std::nullopt);
    }
    // Both rounds share one database, so the row must be gone before the next round begins.
    EXPECT_EQ(sql("SELECT count(*) FROM im_accounts"), "0");
  }
}

// With the product's start confirmation, a window opens at least 750 ms after
// the one before it, and so expires that much later.
class ImPairingWindowsApart : public ImPairingShortWindow {
 protected:
  void SetUp() override {
    use_product_confirmation();
    ImPairingShortWindow::SetUp();
  }
};

TEST_F(ImPairingWindowsApart, AnExpiredWindowStopsTheConnectorWhenNoOneElseIsAllowed) {
  // Pairing opens the first window and the call below opens the second. Each leaves a detached
  // task that waits for its expiry.
  pair_wechat();
  // The first window's expiry finds the second window and changes nothing:
  // once only the second one's is left, the connector still runs.
  ok("im_runtime_begin_authorization", {{"platform", "wechat"}});
  // One task left means the first window has expired while the second is still open. The 750 ms
  // between their starts gives the polling time to see that state.
  ASSERT_TRUE(eventually([&] { return detached_tasks() == 1; }));
  EXPECT_EQ(ok("im_runtime_status")["processStatus"], "running");
  ASSERT_TRUE(eventually([&] { return ok("im_runtime_status")["processStatus"] == "stopped"; }));
  // The expiry stops the process but keeps the account, which falls back to needing authorization.
  EXPECT_EQ(connection("wechat")["phase"], "needs_authorization");
  EXPECT_TRUE(eventually([&] { return connector_processes().empty(); }));
}

TEST_F(ImPairingShortWindow, AnExpiredWindowStartsTheConnectorAgainOnlyForAnotherAllowListedAccount) {
  switches({{"dump", true}});
  // Seeding the account skips the setup, so the only runs dumped below are connector starts.
  seed_account("lark", json::object(), {{"app_id", "a"}, {"app_secret", "s"}});
  // No other account: the expiry stops the window's connector and starts none.
  ok("im_runtime_begin_authorization", {{"platform", "lark"}});
  ASSERT_TRUE(eventually([&] { return detached_tasks_ended(); }));
  auto status = ok("im_runtime_status");
  EXPECT_EQ(status["processStatus"], "stopped");
  EXPECT_EQ(status["activeProcesses"], json::array());
  // A single run is the window's own start; a restart after the expiry would have made it two.
  EXPECT_TRUE(eventually([&] { return dumps("run").size() == 1; }));
  EXPECT_TRUE(eventually([&] { return connector_processes().empty(); }));
  EXPECT_EQ(connection("lark")["phase"], "needs_authorization");

  // An allow-listed WeChat account: started again for it alone, without the window's gate.
  seed_account("wechat", {{"allow_from", "w1"}}, {{"token", "t"}});
  ok("im_runtime_begin_authorization", {{"platform", "lark"}});
  ASSERT_TRUE(eventually([&] { return detached_tasks_ended(); }));
  status = ok("im_runtime_status");
  EXPECT_EQ(status["processStatus"], "running");
  EXPECT_EQ(status["activeProcesses"],
            json::parse(R"([{"id":"cc-connect-wechat","platform":"wechat","modelAlias":"orvane"}])"));
  // The three runs are the first window, the second window and the restart for WeChat after it
  // expired.
  EXPECT_TRUE(eventually([&] { return dumps("run").size() == 3; }));
  // Lark still has no allow-list, so its block must disappear from the file along with the window
  // that had let it in.
  EXPECT_EQ(config_text().find("type = \"feishu\""), std::string::npos);
  EXPECT_EQ(connection("lark")["phase"], "needs_authorization");
  EXPECT_EQ(connection("wechat")["phase"], "connected");
  // A prompt must get past the gate now, which shows that the expiry opened it again for the
  // restarted connector.
  const std::string session = bridge_post("/v1/acp/session/new", "{}").result().value("sessionId", "");
  const std::string body = json({{"sessionId", session}, {"prompt", "hi"}}).dump();
  EXPECT_NE(bridge_post("/v1/acp/session/prompt", body).code(), "im_acp_invalid_request");
}

TEST_F(ImPairing, DisconnectRemovesTheSecretAndKeepsOtherAccountsRunning) {
  switches({{"setup", {{"awaitScan", true}}}});
  connect("wechat");
  auto cancelled = ok("im_runtime_disconnect", {{"platform", "wechat"}});
  EXPECT_EQ(cancelled["phase"], "disconnected");
  // The scan arrives after the cancellation, so a setup that still completed would store an
  // account nobody wants. The task must end without doing so.
  scan();
  // The cancelled pairing ends without an account.
  ASSERT_TRUE(eventually([&] { return detached_tasks_ended(); }));
  EXPECT_EQ(sql("SELECT count(*) FROM im_accounts"), "0");
  EXPECT_EQ(connection("wechat")["phase"], "disconnected");
  // Disconnecting a platform that has no account succeeds and changes nothing.
  EXPECT_EQ(ok("im_runtime_disconnect", {{"platform", "lark"}})["phase"], "disconnected");

  seed_account("lark", {{"allow_from", "l1"}}, {{"app_id", "a"}, {"app_secret", "s"}});
  seed_account("wechat", {{"allow_from", "w1"}}, {{"token", "t"}});
  ok("im_runtime_start");
  // Lark is still allow-listed, so the runtime keeps running for it. Removing that last account
  // below is what stops it.
  ok("im_runtime_disconnect", {{"platform", "wechat"}});
  EXPECT_EQ(secret("account:cc-connect-wechat"), std::nullopt);
  EXPECT_EQ(ok("im_runtime_status")["processStatus"], "running");
  ok("im_runtime_disconnect", {{"platform", "lark"}});
  EXPECT_EQ(ok("im_runtime_status")["processStatus"], "stopped");
  EXPECT_TRUE(eventually([&] { return connector_processes().empty(); }));
}

TEST_F(ImPairing, ResumeStartsOnlyForAuthorisedAccountsWithTheirSecrets) {
  // With no account there is nothing to start, but the stored state is still set to installed and
  // stopped.
  EXPECT_EQ(ok("im_runtime_resume_connected_accounts"), json::array());
  EXPECT_EQ(sql("SELECT install_status || '/' || process_status FROM im_runtime_state"), "installed/stopped");
  seed_account("wechat", {{"allow_from", "w1"}}, {{"token", "t"}});
  EXPECT_EQ(ok("im_runtime_resume_connected_accounts"),
            json::parse(R"([{"id":"cc-connect-wechat","platform":"wechat","modelAlias":"orvane"}])"));
  ok("im_runtime_stop");
  // The row stays while its secret is removed. Resuming must then start nothing and ask for a
  // reconnect, because the connector could not be given its token.
  ASSERT_TRUE(keyring->remove(im_secrets::kService, "account:cc-connect-wechat").has_value());
  EXPECT_EQ(ok("im_runtime_resume_connected_accounts"), json::array());
  EXPECT_EQ(sql("SELECT install_status || '/' || process_status FROM im_runtime_state"), "installed/stopped");
  EXPECT_EQ(connection("wechat")["phase"], "needs_reconnect");
}

TEST_F(ImPairing, StorageConsentAndReceipts) {
  EXPECT_EQ(ok("im_runtime_get_storage_consent").dump(), R"({"rawMessageStorageEnabled":false,"retentionDays":30})");
  // A retention of 14 days is refused, whereas 30 and null are accepted. The refused call also
  // asks to enable storage, and reading the retention afterwards shows the default of 30 still in
  // place.
  auto refused = call("im_runtime_set_storage_consent", {{"consent", {{"rawMessageStorageEnabled", true}, {"retentionDays", 14}}}});
  EXPECT_EQ(refused.code(), "OVX-CORE-9001");
  EXPECT_EQ(ok("im_runtime_get_storage_consent")["retentionDays"], 30);
  ok("im_runtime_set_storage_consent", {{"consent", {{"rawMessageStorageEnabled", true}, {"retentionDays", nullptr}}}});
  EXPECT_EQ(ok("im_runtime_get_storage_consent").dump(), R"({"rawMessageStorageEnabled":true,"retentionDays":null})");
  // The receipt is there although this test migrated nothing: its counts are zero and it still
  // asks for a rebind.
  auto receipts = ok("im_runtime_migration_receipts");
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0]["id"], "social_channels_v1_to_local_im_v2");
  EXPECT_EQ(receipts[0]["accountCount"], 0);
  EXPECT_EQ(receipts[0]["outboxCount"], 0);
  EXPECT_EQ(receipts[0]["requiresRebind"], true);
  EXPECT_EQ(ok("im_runtime_list_accounts"), json::array());
}

}  // namespace

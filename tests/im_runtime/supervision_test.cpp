// Running the stand-in connector through the commands: the start's checks
// and its early-exit confirmation, one process for concurrent starts, the
// connector's cleared environment, output logging, status after an exit
// of its own, the process list and stop.
#include "im_runtime/im_runtime_test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <csignal>

#include "fakes/block_on.hpp"
#include "support/log_capture.hpp"
#include "support/stand_in_processes.hpp"
#include "util/file_read.hpp"

namespace {

using namespace orvane::im_runtime::testing;

// Every test begins with the connector installed and one wechat account that has both an allow
// list and a token, which is enough for a start to succeed.
class ImSupervision : public ImRuntimeFixture {
 protected:
  void SetUp() override {
    ImRuntimeFixture::SetUp();
    install();
    seed_account("wechat", {{"allow_from", "u1"}}, {{"token", "wx-secret"}});
  }
  // Starts through the manager directly, because the tests read only a code from a command's reply
  // while this error carries the detail. Returns the stored state as one text, such as
  // "installed/stopped/im_runtime_start_failed". IFNULL is needed since joining a NULL with ||
  // makes the whole SQL result NULL.
  json start_error(const std::string& detail) {
    auto direct = orvane::fakes::block_on(harness.runtime(), manager->start());
    EXPECT_FALSE(direct.has_value());
    if (!direct) {
      EXPECT_EQ(direct.error().detail(), detail);
    }
    return sql("SELECT install_status || '/' || process_status || '/' || IFNULL(last_error_code, 'null') "
               "FROM im_runtime_state");
  }
};

TEST_F(ImSupervision, NoAllowListedAccountRefusesBeforeTheFileIsRewritten) {
  // Takes the allow list from every account while the install and the credential stay, so the
  // missing list is the one reason left to refuse.
  exec("UPDATE im_accounts SET config_json = '{}'");
  // A marker text that a rewritten configuration would replace.
  std::ofstream(config_file()) << "untouched";
  auto reply = call("im_runtime_start");
  EXPECT_EQ(reply.code(), "OVX-CORE-9001");
  EXPECT_EQ(*orvane::util::read_whole_file(config_file()), "untouched");
  EXPECT_TRUE(connector_processes().empty());
}

// The product's 750 ms confirmation, which the stand-in's early exits fall inside.
class ImSupervisionConfirmation : public ImSupervision {
 protected:
  void SetUp() override {
    use_product_confirmation();
    ImSupervision::SetUp();
  }
};

TEST(ImManagerLimitsTest, TheProductConfirmsAfter750MsAndWaitsTenMinutesForASetupAndFiveForAnIdentity) {
  const orvane::im_runtime::manager::ManagerLimits product;
  EXPECT_EQ(product.start_confirmation, std::chrono::milliseconds(750));
  EXPECT_EQ(product.setup_timeout, std::chrono::minutes(10));
  EXPECT_EQ(product.identity_window, std::chrono::minutes(5));
}

TEST_F(ImSupervisionConfirmation, AConnectorEndingBeforeTheConfirmationFailsTheStart) {
  // The exit at 100 ms falls well inside the 750 ms confirmation, so the start itself fails
  // instead of reporting a running process.
  switches({{"run", {{"exitAfterMs", 100}, {"exitCode", 2}}}});
  EXPECT_EQ(call("im_runtime_start").code(), "OVX-RUNTIME-3001");
  // A second start with the same switches. The connector's exit code 2 ends up after the colon in
  // the detail, while the stored error code stays general.
  EXPECT_EQ(start_error("im_runtime_cc_connect_exited:2"), "installed/stopped/im_runtime_process_exited");
  // A process ended by a signal has no exit code of its own, and the detail shows -1 in its place.
  switches({{"run", {{"signalAfterMs", 100}}}});
  EXPECT_EQ(start_error("im_runtime_cc_connect_exited:-1"), "installed/stopped/im_runtime_process_exited");
  ::chmod((runtime_dir() / "cc-connect").c_str(), 0644);
  // With mode 0644 the file cannot be executed, so nothing runs at all. That gives a different
  // detail and stored code from an early exit, and the install still counts as installed.
  EXPECT_EQ(start_error("im_runtime_cc_connect_start_failed"), "installed/stopped/im_runtime_start_failed");
}

TEST_F(ImSupervision, ConcurrentStartsSpawnOneProcessAndARunningOneIsKept) {
  // With this switch each connector run leaves a dump, so the number of dumps is the number of
  // processes spawned.
  switches({{"dump", true}});
  namespace asio = boost::asio;
  // Both starts are handed to the executor before either future is waited on. Using block_on here
  // would run them one after the other and would not test the overlap.
  auto first = asio::co_spawn(harness.runtime().executor(), manager->start(), asio::use_future);
  auto second = asio::co_spawn(harness.runtime().executor(), manager->start(), asio::use_future);
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(second.get().has_value());
  // A start may return before the connector has written its dump, hence the wait before counting.
  ASSERT_TRUE(eventually([&] { return !dumps("run").empty(); }));
  EXPECT_EQ(dumps("run").size(), 1u);
  // The file's time is taken while the connector runs. A third start must neither spawn a process
  // nor write the configuration again, so the time has to stay equal.
  const auto written = fs::last_write_time(config_file());
  auto again = ok("im_runtime_start");
  EXPECT_EQ(again["processStatus"], "running");
  EXPECT_EQ(dumps("run").size(), 1u);
  EXPECT_EQ(fs::last_write_time(config_file()), written);
}

TEST_F(ImSupervision, TheConnectorGetsAClearedEnvironmentWithItsOwnVariables) {
  ::setenv("ORVANE_DESKTOP_RELEASE_SMOKE_ACCESS_TOKEN", "must-not-leak", 1);
  // Keeps inheritable descriptors open during the start, so one passed on to the connector would
  // show up in its dump.
  const orvane::testing::InheritableDescriptors held;
  switches({{"dump", true}});
  ok("im_runtime_start");
  ASSERT_TRUE(eventually([&] { return !dumps("run").empty(); }));
  auto runs = dumps("run");
  ASSERT_EQ(runs.size(), 1u);
  // Its standard streams and what it opened itself: not the bridge's listener, nor anything else of ours.
  EXPECT_GE(runs[0]["fds"].size(), 3u);
  EXPECT_EQ(orvane::testing::inherited_descriptors(runs[0]["fds"]), std::vector<std::string>{});
  const json env = runs[0]["env"];
  EXPECT_FALSE(env.contains("ORVANE_DESKTOP_RELEASE_SMOKE_ACCESS_TOKEN"));
  // The node runtime's directory has to be in the first PATH entry, before the first colon. If the
  // name is absent, find gives npos, which is less than no position, and the check fails.
  EXPECT_TRUE(env["PATH"].get<std::string>().find("platform-node-runtime") < env["PATH"].get<std::string>().find(':'));
  EXPECT_EQ(env["ORVANE_IM_AGENT_BRIDGE_URL"], bridge_handle->url());
  EXPECT_EQ(env["ORVANE_IM_CAPABILITY_TOKEN"], bridge_handle->token());
  EXPECT_EQ(env["ORVANE_CC_CONNECT_BIN"], (runtime_dir() / "cc-connect").string());
  EXPECT_EQ(env["ORVANE_CC_DATA_DIR"], data_dir().string());
  EXPECT_EQ(env["ORVANE_CC_WEIXIN_TOKEN"], "wx-secret");
  EXPECT_EQ(runs[0]["argv"], json({"--config", config_file().string()}));
  EXPECT_EQ(runs[0]["cwd"], data_dir().string());
  const std::string config = *orvane::util::read_whole_file(config_file());
  // The file holds only a reference to the variable. The token itself reaches the connector
  // through the environment checked above and must not appear on disk.
  EXPECT_NE(config.find("token = \"${ORVANE_CC_WEIXIN_TOKEN}\""), std::string::npos);
  EXPECT_EQ(config.find("wx-secret"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(config_file().c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::unsetenv("ORVANE_DESKTOP_RELEASE_SMOKE_ACCESS_TOKEN");
}

TEST_F(ImSupervision, ALarkEntryWithoutItsSecretDoesNotStart) {
  // This account is allow-listed but has no app_secret. The complete wechat account does not save
  // the start: one incomplete entry refuses it for both.
  seed_account("lark", {{"allow_from", "u2"}}, {{"app_id", "x"}});
  auto direct = orvane::fakes::block_on(harness.runtime(), manager->start());
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().detail(), "im_runtime_credentials_missing");
  EXPECT_TRUE(connector_processes().empty());
}

TEST_F(ImSupervision, OutputIsLoggedAsClassesOnly) {
  // Captured at debug level, so the search for leaked output at the end covers the detailed events
  // too.
  auto logs = orvane::testing::capture_logs("debug");
  // A warning, two bytes that are not valid UTF-8 followed by a newline, and an error. The error
  // line comes after the invalid bytes on the same stream, so reading must go on past them.
  switches({{"run", {{"lines", json::array({{{"stream", "stdout"}, {"text", "level=warn disk"}},
                                             {{"stream", "stderr"}, {"hex", "fffe0a"}},
                                             {{"stream", "stderr"}, {"text", "ERROR invalid token"}}})}}}});
  ok("im_runtime_start");
  ASSERT_TRUE(eventually([&] { return logs->with_message("cc-connect 报告本地运行错误").size() >= 1; }));
  auto warnings = logs->with_message("cc-connect 报告本地运行警告");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].text("output_hash_prefix"), "ed5f0012b0a3");
  // "level=warn disk" is 15 bytes, so the line end is not counted.
  EXPECT_EQ(warnings[0].text("output_bytes"), "15");
  EXPECT_EQ(warnings[0].text("output_category"), "runtime_warning");
  auto errors = logs->with_message("cc-connect 报告本地运行错误");
  // The line says both ERROR and "invalid token". The level picks the message, and the token
  // wording gives the narrower category.
  EXPECT_EQ(errors[0].text("output_category"), "authentication");
  EXPECT_EQ(errors[0].text("source"), "stderr");
  // "disk" occurs in the connector's warning line, so finding it in any field would mean that raw
  // output was logged.
  for (const auto& event : logs->events())
    for (const auto& [name, value] : event.fields)
      EXPECT_EQ(orvane::logging::field_text(value).find("disk"), std::string::npos) << event.message;
}

TEST_F(ImSupervision, AnExitOfItsOwnIsReportedOnceAndStopLeavesNothing) {
  // Lark has full credentials but no allow list, so it is left out of the active processes below
  // and does not hinder the start.
  seed_account("lark", json::object(), {{"app_id", "a"}, {"app_secret", "s"}});
  auto status = ok("im_runtime_start");
  EXPECT_EQ(status["activeProcesses"], json::parse(R"([{"id":"cc-connect-wechat","platform":"wechat","modelAlias":"orvane"}])"));
  EXPECT_EQ(ok("im_runtime_diagnostics")["status"], "ready");
  auto stopped = ok("im_runtime_stop");
  EXPECT_EQ(stopped["processStatus"], "stopped");
  // A requested stop reports that nothing is running, which differs from the code for an exit of
  // the connector's own further down.
  EXPECT_EQ(stopped["lastErrorCode"], "im_runtime_process_not_running");
  EXPECT_EQ(sql("SELECT install_status || '/' || process_status FROM im_runtime_state"), "installed/stopped");
  EXPECT_TRUE(eventually([&] { return connector_processes().empty(); }));
  EXPECT_EQ(ok("im_runtime_diagnostics")["status"], "stopped");

  // Capturing begins after the requested stop, so the single event counted at the end belongs to
  // the killed process.
  auto logs = orvane::testing::capture_logs();
  ok("im_runtime_start");
  // Killed from outside the manager, so it sees an exit that it did not ask for.
  for (int pid : connector_processes()) ::kill(pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return connector_processes().empty(); }));
  // The manager learns of the exit from its own watcher, a moment later.
  json after;
  // Each poll keeps its reply, so the checks below read the same answer that ended the wait.
  EXPECT_TRUE(eventually([&] { return (after = ok("im_runtime_status"))["processStatus"] == "stopped"; }));
  EXPECT_EQ(after["lastErrorCode"], "im_runtime_process_exited");
  EXPECT_EQ(after["activeProcesses"], json::array());
  // Asking again gives the same code: reading the status does not clear it, nor does it log the
  // exit a second time.
  EXPECT_EQ(ok("im_runtime_status")["lastErrorCode"], "im_runtime_process_exited");
  EXPECT_EQ(logs->with_message("cc-connect 本机接收服务异常退出").size(), 1u);
}

TEST_F(ImSupervision, AnAccountInItsIdentityWindowIsListedBesideTheAllowListedOne) {
  seed_account("lark", json::object(), {{"app_id", "a"}, {"app_secret", "s"}});
  const json wechat = {{"id", "cc-connect-wechat"}, {"platform", "wechat"}, {"modelAlias", "orvane"}};
  const json lark = {{"id", "cc-connect-lark"}, {"platform", "lark"}, {"modelAlias", "orvane"}};
  EXPECT_EQ(ok("im_runtime_start")["activeProcesses"], json::array({wechat}));
  // Lark has no allow list, so it was absent from the first start. Beginning its authorization
  // opens the identity window, which brings it in beside wechat.
  EXPECT_EQ(ok("im_runtime_begin_authorization", {{"platform", "lark"}})["phase"], "needs_authorization");
  auto status = ok("im_runtime_status");
  EXPECT_EQ(status["processStatus"], "running");
  // The arrays are compared in order: lark comes first although it was seeded after wechat.
  EXPECT_EQ(status["activeProcesses"], json::array({lark, wechat}));
  // The configuration now has to name both platforms, under the connector's own type names.
  const std::string config = *orvane::util::read_whole_file(config_file());
  EXPECT_NE(config.find("type = \"weixin\""), std::string::npos);
  EXPECT_NE(config.find("type = \"feishu\""), std::string::npos);
  // Being listed as active does not make lark connected: its phase stays at needs_authorization
  // while wechat keeps its own.
  EXPECT_EQ(connection("wechat")["phase"], "connected");
  EXPECT_EQ(connection("lark")["phase"], "needs_authorization");
}

}  // namespace

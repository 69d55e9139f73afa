/*
 * Submits bug reports to a local test cloud and examines the requests it received. The fixture
 * tests cover an automatic report triggered by a logged fault, a manual report, and an upload that
 * cannot connect. Automatic reports leave through the reporter's handoff, so those tests wait for
 * the request; manual ones call submit_bug_report and check its receipt. The plain tests check
 * which addresses may receive the device token and how the installation id is disguised.
 */
#include <gtest/gtest.h>

#include "bug_report/cloud_token.hpp"
#include "bug_report/submission.hpp"
#include "commands/report_test_support.hpp"
#include "util/regex.hpp"

namespace orvane::bug_report {
namespace {

using testing::ReportTest;

// The incident id is in upper case on purpose, so the upload can show that it is converted to
// lower case.
nlohmann::json structured_fault_fields(std::string_view code) {
  return {{"event", "desktop_structured_fault"},
          {"error_code", code},
          {"incident_id", "3F2504E0-4F89-41D3-9A0C-0305E82C3301"},
          {"operation", "settings.save"},
          {"source_kind", "storage"},
          {"phase", "command"}};
}

// The pattern must compile, because the result is used without a check. A match anywhere counts,
// so callers anchor with ^ and $ to test a whole text.
bool matches(std::string_view pattern, std::string_view text) {
  auto re = util::Regex::compile(pattern);
  auto found = re->find(text);
  return found && *found;
}

class SubmissionTest : public ReportTest {};

TEST_F(SubmissionTest, AutomaticReportFromABackEndFaultIsOneMinimalRequest) {
  cloud.serve_support_paths();
  // Both values are set so that the checks below mean something: the token must travel and the
  // e-mail must not.
  edit([](auto& s) {
    s.device_token = "device-token-1";
    s.user_email = "user@example.test";
  });
  // Attach the handoff before recording the fault; a fault logged earlier would use up its slot
  // without producing a report.
  reporter->set_auto_report_handoff(auto_report_handoff(harness.runtime(), cfg));
  // This result and the warning after it are bait: neither may show up in the automatic report.
  reporter->record_api_result({.latency_ms = 12, .method = "GET", .endpoint = "/me", .error = {}, .status_code = 200, .ok = true});
  reporter->record_log_entry(logging::Level::Warn, "orvane::test", "an ordinary warning", {{"count", 1}});
  reporter->record_log_entry(logging::Level::Error, "orvane::test", "failed", structured_fault_fields("OVX-CORE-9001"));

  auto uploads = wait_for("POST", "/bug-reports", 1);
  ASSERT_EQ(uploads.size(), 1u);
  // Gives an unwanted second request time to arrive before the requests are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(cloud.requests().size(), 1u) << "no connectivity check for automatic reports";

  auto body = nlohmann::json::parse(uploads[0].body);
  EXPECT_EQ(body["source"], "auto");
  EXPECT_EQ(body["trigger_kind"], "desktop_structured_fault");
  EXPECT_TRUE(matches("^auto:[0-9a-f]{24}$", body["install_id"].get<std::string>())) << body["install_id"];
  // The raw install id is not sent; the body carries the value derived from it under the "auto:"
  // prefix.
  EXPECT_EQ(body["install_id"], pseudonymous_install_id("auto:", cfg->get().install_id));
  EXPECT_EQ(body["incident_id"], "3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  EXPECT_EQ(body["error_code"], "OVX-CORE-9001");
  for (const char* key : {"user_email", "server_base_url"}) EXPECT_TRUE(body[key].is_null()) << key;
  const auto& diagnostics = body["diagnostics"];
  EXPECT_EQ(diagnostics["connectivity"], nlohmann::json::array());
  EXPECT_EQ(diagnostics["api_results"], nlohmann::json::array());
  for (const char* key : {"settings_snapshot", "selected_context", "system_log_bundle"})
    EXPECT_TRUE(diagnostics[key].is_null()) << key;
  EXPECT_TRUE(diagnostics["auth_state"]["user_email"].is_null());
  // Two entries were logged, and the ordinary warning is left out.
  ASSERT_EQ(diagnostics["logs"].size(), 1u) << "only structured-fault entries";
  EXPECT_EQ(diagnostics["logs"][0]["fields"]["event"], "desktop_structured_fault");
  EXPECT_EQ(diagnostics["observability"]["trigger_kind"], "auto");
  // The device token goes to a loopback cloud; the e-mail never does.
  EXPECT_EQ(uploads[0].header("Authorization").value_or(""), "Bearer device-token-1");
  EXPECT_EQ(uploads[0].body.find("user@example.test"), std::string::npos);
}

TEST_F(SubmissionTest, BodyIsSortedAtEveryDepthWithAbsentValuesNull) {
  // The health check answers 503 to show that a failed connectivity check is recorded in a manual
  // report and does not stop the upload.
  cloud.on_json("GET", "/healthz", 503, {{"ok", false}});
  cloud.serve_support_paths();
  BugReportDraft draft;
  draft.trigger_kind = "manual_feedback";
  draft.manual = true;
  auto receipt = run(submit_bug_report(std::move(draft), reporter, cfg));
  ASSERT_TRUE(receipt.has_value()) << receipt.error().display();
  EXPECT_EQ(receipt->id, "br-1");

  auto raw = wait_for("POST", "/bug-reports", 1).at(0).body;
  // A parsed object re-dumps its members sorted by name: equal text means
  // every object was written in that order already.
  EXPECT_EQ(raw, nlohmann::json::parse(raw).dump());
  auto body = nlohmann::json::parse(raw);
  for (const char* key : {"title", "description", "current_page", "error_code", "incident_id", "operation",
                          "source_kind", "user_email"})
    EXPECT_TRUE(body.contains(key) && body[key].is_null()) << key;
  auto first = body["diagnostics"]["connectivity"][0];
  // Twelve characters are exactly the opening brace, the quoted name endpoint and the colon.
  EXPECT_EQ(first.dump().substr(0, 12), R"({"endpoint":)");
  EXPECT_EQ(first["endpoint"], cloud.base_url() + "/healthz");
  EXPECT_EQ(first["ok"], false);
  EXPECT_EQ(first["status_code"], 503);
  EXPECT_EQ(first["error"], "HTTP 503 Service Unavailable");
  // A latency is present although the check failed, since the server did answer.
  EXPECT_TRUE(first["latency_ms"].is_number_unsigned());
}

TEST_F(SubmissionTest, UnreachableCloudFailsTheUploadWithItsPrefix) {
  // Port 1 on this machine is expected to have no listener, so the connection fails without
  // leaving the host.
  edit([](auto& s) { s.orvane_proxy_url = "http://127.0.0.1:1"; });
  BugReportDraft draft;
  draft.trigger_kind = "manual_feedback";
  draft.manual = true;
  auto receipt = run(submit_bug_report(std::move(draft), reporter, cfg));
  ASSERT_FALSE(receipt.has_value());
  // Just the prefix is compared, because the rest is the detail of the connection error.
  EXPECT_TRUE(receipt.error().display().starts_with("云端服务错误: bug report 上传失败: ")) << receipt.error().display();
}

TEST(CloudTokenTest, DeviceTokenTravelsOnlyOverHttpsOrToThisMachine) {
  struct Case {
    std::string_view url;
    bool allowed;
  };
  // Plain http is accepted for localhost, [::1] and addresses starting with 127, such as
  // 127.9.8.7. The host is compared as a whole, so 127.0.0.1.example.test fails, and it is taken
  // after the last @, so the address in front of evil.example.test does not count. The scheme is
  // read without regard to case.
  const Case cases[] = {
      {"https://api.example.test", true},
      {"HTTPS://api.example.test/v1", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.9.8.7", true},
      {"http://localhost:3000/api", true},
      {"http://[::1]:9000", true},
      {"http://api.example.test", false},
      {"http://127.0.0.1.example.test", false},
      {"http://localhost.example.test", false},
      {"http://user@127.0.0.1@evil.example.test", false},
      {"http://128.0.0.1", false},
      {"ftp://127.0.0.1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(may_carry_device_token(c.url), c.allowed) << c.url;

  config::settings::AppSettings settings;
  // Same token, two schemes: the configured cloud address decides whether it is handed out.
  settings.orvane_proxy_url = "http://api.example.test";
  settings.device_token = "secret";
  EXPECT_EQ(device_token_for(settings), std::nullopt);
  settings.orvane_proxy_url = "https://api.example.test";
  EXPECT_EQ(device_token_for(settings), "secret");
}

TEST(SubmissionUnitTest, PseudonymousInstallIdIsStablePerInstallation) {
  auto a = pseudonymous_install_id("auto:", "install-1");
  EXPECT_EQ(a, pseudonymous_install_id("auto:", "install-1"));
  // Skipping "auto:" (5 characters) and "system:" (7) leaves the same digits, so the prefix is not
  // part of what is hashed.
  EXPECT_EQ(a.substr(5), pseudonymous_install_id("system:", "install-1").substr(7));
  EXPECT_NE(a, pseudonymous_install_id("auto:", "install-2"));
  EXPECT_EQ(a.size(), 5u + 24u);
}

}  // namespace
}  // namespace orvane::bug_report

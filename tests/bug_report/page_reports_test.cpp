/*
 * Drives the bug report and support commands against a fake cloud that records its requests, then
 * checks the answers and the uploaded bodies. Reports start from a manual submit, a front-end
 * capture or a logged back-end fault; a capture must first claim a free slot in the reporter.
 * Tests work on the settings, cloud and reporter of their fixture, so replies and settings are
 * prepared before a command is called. Uploads are waited for, and where none or no more may come,
 * a short pause gives a wrong one time to show.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "bug_report/page_reports.hpp"
#include "bug_report/reporter.hpp"
#include "bug_report/submission.hpp"
#include "commands/bug_report.hpp"
#include "commands/report_test_support.hpp"
#include "util/uuid.hpp"

namespace orvane::bug_report {
namespace {

using contracts::desktop_fault::ClientFaultV1;
using contracts::desktop_fault::DesktopErrorCode;
using testing::ReportTest;

class BugReportCommandTest : public ReportTest {
 protected:
  ipc::Answer submit(nlohmann::json req) { return call("bug_report_submit_manual", {{"req", std::move(req)}}); }

  // The blanks round title and description are there to be trimmed: "  Broken  " must arrive as
  // "Broken". Keys in extra replace the defaults or add to them.
  static nlohmann::json manual(nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json req = {{"title", "  Broken  "}, {"description", " It broke "}, {"current_page", "/chat"}};
    req.update(extra);
    return req;
  }

  // Waits for the first upload and parses it. A test that submits twice has to wait for two and
  // read index 1 for the later body.
  nlohmann::json uploaded_body() { return nlohmann::json::parse(wait_for("POST", "/bug-reports", 1).at(0).body); }

  // Two projects; session s1 in p1, session s2 in p2, none owned.
  void seed_projects() {
    exec("INSERT INTO chat_projects (id, name, root_path) VALUES ('p1', 'One', '/w/one'), ('p2', 'Two', '/w/two')");
    exec("INSERT INTO chat_sessions (id, title, project_id, updated_at) VALUES "
         "('s1', 'First', 'p1', '2026-01-01 10:00:00'), ('s2', 'Second', 'p2', '2026-01-01 11:00:00')");
    exec("INSERT INTO chat_messages (id, session_id, role, content, created_at) VALUES "
         "('m1', 's1', 'user', 'hello', '2026-01-01 10:00:01'), "
         "('m2', 's1', 'assistant', 'hi, key sk-abcdefghijklmnopqrstuvwxyz123456', '2026-01-01 10:00:02')");
  }
};

// --- manual reports -----------------------------------------------------------

TEST_F(BugReportCommandTest, ManualReportWithoutTokenChecksTwiceAndSendsNoAuthorization) {
  cloud.serve_support_paths();
  auto answer = submit(manual({{"locale", "en-US"}}));
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  // The whole dump is compared, which also pins the order of the keys: id, status, accepted_at,
  // not alphabetical.
  EXPECT_EQ(answer.value.dump(), R"({"id":"br-1","status":"received","accepted_at":"2026-01-02T03:04:05Z"})");

  std::vector<std::string> paths;
  for (const auto& r : cloud.requests()) {
    paths.push_back(r.method + " " + std::string(r.path()));
    EXPECT_FALSE(r.header("Authorization").has_value()) << r.target;
  }
  // Both checks come before the upload, and without a device token /me is not asked. The two
  // connectivity entries expected below match the two GET requests.
  EXPECT_EQ(paths, (std::vector<std::string>{"GET /healthz", "GET /version", "POST /bug-reports"}));
  auto body = uploaded_body();
  EXPECT_EQ(body["source"], "manual");
  EXPECT_EQ(body["trigger_kind"], "manual_feedback");
  EXPECT_EQ(body["title"], "Broken");
  EXPECT_EQ(body["description"], "It broke");
  EXPECT_EQ(body["locale"], "en-US");
  EXPECT_EQ(body["install_id"], cfg->get().install_id);
  EXPECT_EQ(body["server_base_url"], cloud.base_url());
  EXPECT_EQ(body["diagnostics"]["connectivity"].size(), 2u);
  EXPECT_FALSE(body["diagnostics"]["settings_snapshot"]["has_device_token"].get<bool>());
  EXPECT_TRUE(body["diagnostics"]["selected_context"].is_null());
}

// A token adds a third check, /me, which carries the bearer as the upload does, while /healthz
// still goes without it. A failed check does not stop the report: the 503 of /version is recorded
// as connectivity entry 1 and the upload still follows.
TEST_F(BugReportCommandTest, ManualReportWithTokenChecksMeWithTheBearer) {
  edit([](auto& s) {
    s.device_token = "device-token-1";
    s.user_email = "user@example.test";
  });
  // Registered before serve_support_paths so that this reply, not the usual one, answers /version.
  // The other tests that replace a usual reply keep the same order.
  cloud.on_json("GET", "/version", 503, {{"ok", false}});
  cloud.serve_support_paths();
  auto answer = submit(manual());
  ASSERT_TRUE(answer.ok) << answer.value.dump();

  auto me = cloud.requests("GET", "/me");
  ASSERT_EQ(me.size(), 1u);
  EXPECT_EQ(me[0].header("Authorization").value_or(""), "Bearer device-token-1");
  EXPECT_FALSE(cloud.requests("GET", "/healthz").at(0).header("Authorization").has_value());
  EXPECT_EQ(cloud.requests("POST", "/bug-reports").at(0).header("Authorization").value_or(""),
            "Bearer device-token-1");
  auto body = uploaded_body();
  EXPECT_EQ(body["user_email"], "user@example.test");
  EXPECT_EQ(body["diagnostics"]["auth_state"]["user_email"], "user@example.test");
  auto connectivity = body["diagnostics"]["connectivity"];
  ASSERT_EQ(connectivity.size(), 3u);
  EXPECT_EQ(connectivity[1]["error"], "HTTP 503 Service Unavailable");
  EXPECT_EQ(connectivity[2]["ok"], true);
  EXPECT_TRUE(connectivity[2]["error"].is_null());
  EXPECT_EQ(body.dump().find("device-token-1"), std::string::npos) << "no token value in the report";
}

TEST_F(BugReportCommandTest, RefusedUploadsKeepTheSettingsAndNameTheAnswer) {
  edit([](auto& s) { s.device_token = "device-token-1"; });
  cloud.on_json("POST", "/bug-reports", 401, {{"detail", "token sk-abcdefghijklmnopqrstuvwxyz123456 expired"}});
  cloud.serve_support_paths();
  // A copy taken before the refused upload; the comparison at the end fails if a 401 clears the
  // token or changes another setting.
  auto before = cfg->get();
  auto answer = submit(manual());
  ASSERT_FALSE(answer.ok);
  auto text = answer.value.get<std::string>();
  EXPECT_TRUE(text.starts_with("云端服务错误: bug report 接口返回 401 Unauthorized: ")) << text;
  EXPECT_EQ(text.find("sk-abcdefghijklmnopqrstuvwxyz123456"), std::string::npos) << "the echoed body is sanitised";
  EXPECT_EQ(cfg->get(), before);
}

// A 200 is not enough: the receipt has to parse in full, so a missing accepted_at turns a
// delivered report into an error for the caller.
TEST_F(BugReportCommandTest, ReceiptWithoutAcceptedAtIsAParseFailure) {
  cloud.on_json("POST", "/bug-reports", 200, {{"id", "br-9"}, {"status", "received"}});
  cloud.serve_support_paths();
  auto answer = submit(manual());
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value.get<std::string>(), "云端服务错误: bug report 响应解析失败: missing field `accepted_at`");
}

TEST_F(BugReportCommandTest, SessionOfAnotherProjectIsRefusedBeforeAnythingIsSent) {
  seed_projects();
  cloud.serve_support_paths();
  struct Case {
    nlohmann::json context;
    std::string error;
  };
  // s2 exists but belongs to p2, so the pair p1 and s2 is refused with its own text; the other two
  // cases name ids that are not in the database.
  const Case cases[] = {
      {{{"project_id", "p1"}, {"session_id", "s2"}, {"include_logs", true}}, "非法输入: 选择的对话不属于该项目"},
      {{{"session_id", "nope"}, {"include_logs", true}}, "非法输入: 对话不存在"},
      {{{"project_id", "gone"}, {"include_logs", true}}, "非法输入: 项目不存在"},
  };
  for (const auto& c : cases) {
    auto answer = submit(manual({{"context", c.context}}));
    ASSERT_FALSE(answer.ok) << c.context;
    EXPECT_EQ(answer.value.get<std::string>(), c.error);
  }
  // The context is read before the first connectivity check, so a refused selection causes no
  // request at all, not even GET /healthz.
  EXPECT_TRUE(cloud.requests().empty());
}

// Naming s1 is enough: its project p1 is found through the session, while the selection in the
// upload still has no project id. s2 stays out of the recent sessions because it belongs to p2.
TEST_F(BugReportCommandTest, SessionAloneAttachesItsProjectHistoryAndRuns) {
  seed_projects();
  exec("INSERT INTO agent_sessions (id, chat_session_id, runtime_session_id, runtime_session_path, working_directory, "
       "provider_id, resource_snapshot_hash) VALUES ('a1', 's1', 'rt1', '/rt/1', '/w/one', 'prov', 'h')");
  exec("INSERT INTO agent_runs (id, agent_session_id, provider_id, model_id, status, resource_snapshot_hash, "
       "created_at) VALUES ('r1', 'a1', 'prov', 'model', 'completed', 'h', '2026-01-01 10:00:03')");
  // Both events name run r1, but only the one with action agent.run.started is kept; tool.other is
  // left out.
  exec("INSERT INTO audit_log (id, action, detail, created_at) VALUES "
       "('e1', 'agent.run.started', '{\"execution_id\":\"r1\"}', '2026-01-01 10:00:03'), "
       "('e2', 'tool.other', '{\"execution_id\":\"r1\"}', '2026-01-01 10:00:04')");
  cloud.serve_support_paths();
  auto answer = submit(manual({{"context", {{"session_id", " s1 "}, {"include_logs", true}}}}));
  ASSERT_TRUE(answer.ok) << answer.value.dump();

  auto context = uploaded_body()["diagnostics"]["selected_context"];
  EXPECT_TRUE(context["selection"]["project_id"].is_null());
  EXPECT_EQ(context["selection"]["session_id"], "s1");
  EXPECT_EQ(context["project"]["id"], "p1");
  EXPECT_EQ(context["session"]["preview"], "hello");
  EXPECT_EQ(context["recent_project_sessions"].size(), 1u);
  ASSERT_EQ(context["recent_messages"].size(), 2u);
  EXPECT_EQ(context["recent_messages"][0]["id"], "m1");
  EXPECT_EQ(context["recent_messages"][0]["created_at"], "2026-01-01T10:00:01Z");
  EXPECT_EQ(context["recent_messages"][1]["content"].get<std::string>().find("sk-abcdef"), std::string::npos);
  ASSERT_EQ(context["agent_runs"].size(), 1u);
  EXPECT_EQ(context["agent_runs"][0]["working_dir"], "/w/one");
  ASSERT_EQ(context["agent_audit_events"].size(), 1u);
  EXPECT_EQ(context["agent_audit_events"][0]["action"], "agent.run.started");
  EXPECT_FALSE(context["truncated"].get<bool>());
}

// The refusal reads the same as for a project that does not exist, so the caller cannot learn that
// p9 is there.
TEST_F(BugReportCommandTest, OwnedDataIsInvisibleWithoutItsOwner) {
  exec("INSERT INTO chat_projects (id, owner_user_id, name, root_path) VALUES ('p9', 'someone', 'Theirs', '/w/x')");
  cloud.serve_support_paths();
  auto answer = submit(manual({{"context", {{"project_id", "p9"}, {"include_logs", true}}}}));
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value.get<std::string>(), "非法输入: 项目不存在");
}

// A system report leaves out who sent it: the install id is replaced by one that starts with
// "system:", and the email in the settings is not sent. A session id that would fail a manual
// report is not looked up.
TEST_F(BugReportCommandTest, SystemReportReadsNoContextAndCarriesTheBundle) {
  storage::testing::TempDir logs;
  { std::ofstream(logs.path() / "orvane-diagnostics.log") << R"({"message":"hello"})" << "\n"; }
  ::setenv("ORVANE_DIAGNOSTIC_LOG_DIR", logs.path().c_str(), 1);
  edit([](auto& s) { s.user_email = "user@example.test"; });
  cloud.serve_support_paths();
  // The ids do not exist: a context read would refuse the report.
  auto answer = submit(manual({{"report_kind", "system"}, {"context", {{"session_id", "nope"}, {"include_logs", true}}}}));
  ::unsetenv("ORVANE_DIAGNOSTIC_LOG_DIR");
  // The first fatal assertion stands after unsetenv: ASSERT returns from the test at once, and a
  // variable left set would reach later tests in this process.
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  auto body = uploaded_body();
  EXPECT_EQ(body["trigger_kind"], "system_report");
  EXPECT_TRUE(body["install_id"].get<std::string>().starts_with("system:"));
  EXPECT_TRUE(body["user_email"].is_null());
  EXPECT_TRUE(body["diagnostics"]["selected_context"].is_null());
  EXPECT_EQ(body["diagnostics"]["system_log_bundle"]["encoding"], "gzip+base64+jsonl");
}

// The parts of the hand-off stand or fall together. One operation that is not allowed drops the
// valid incident id as well, yet the report itself is sent.
TEST_F(BugReportCommandTest, FaultHandOffIsKeptOnlyWhenEveryPartPasses) {
  cloud.serve_support_paths();
  nlohmann::json good = {{"incident_id", " 3F2504E0-4F89-41D3-9A0C-0305E82C3301 "},
                         {"error_code", "OVX-STORAGE-4103"},
                         {"operation", " settings.save "},
                         {"source_kind", "frontend_state"}};
  ASSERT_TRUE(submit(manual(good)).ok);
  auto body = uploaded_body();
  EXPECT_EQ(body["incident_id"], "3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  EXPECT_EQ(body["operation"], "settings.save");
  EXPECT_EQ(body["diagnostics"]["error_context"]["details"]["phase"], "command");

  auto bad = good;
  bad["operation"] = "not.allowed";
  ASSERT_TRUE(submit(manual(bad)).ok);
  auto second = nlohmann::json::parse(wait_for("POST", "/bug-reports", 2).at(1).body);
  EXPECT_TRUE(second["incident_id"].is_null());
  EXPECT_TRUE(second["diagnostics"]["error_context"].is_null());
}

// Values in an array are taken by position, and the sixth is the report kind, here spelt with a
// capital. An array of two values, or an object with the title alone, is refused.
TEST_F(BugReportCommandTest, RequestMayBeAnArrayOfItsTenValues) {
  cloud.serve_support_paths();
  auto answer = submit({"T", "D", "/p", nullptr, nullptr, "System", nullptr, nullptr, nullptr, nullptr});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(uploaded_body()["trigger_kind"], "manual_feedback") << "only exactly \"system\" is a system report";
  EXPECT_FALSE(submit(nlohmann::json::array({"T", "D"})).ok);
  EXPECT_FALSE(submit({{"title", "T"}}).ok);
}

// --- front-end capture and page tracking -------------------------------------

class CaptureTest : public ReportTest {
 protected:
  ipc::Answer capture(nlohmann::json req) {
    nlohmann::json base = {{"current_page", "/chat?token=abc"}, {"message", "boom"}};
    // capture({}) passes null rather than an empty object, and update throws on null, so such a
    // call leaves the base as it is.
    if (req.is_object()) base.update(req);
    return call("bug_report_capture_frontend_error", {{"req", base}});
  }
};

// A slot is made of error code, operation and version. The first and third captures both come to
// OVX-CORE-9001 with frontend.window_error and share a slot; the fourth differs in its operation,
// so four captures give two uploads.
TEST_F(CaptureTest, SlotsDecideWhichCapturesStartAReport) {
  cloud.serve_support_paths();
  EXPECT_TRUE(capture({}).ok);  // no code: OVX-CORE-9001, reported
  EXPECT_TRUE(capture({{"error_code", "OVX-FILE-4002"}}).ok);  // not reported automatically
  EXPECT_TRUE(capture({{"error_code", "OVX-CORE-9001"}, {"operation", "frontend.window_error"}}).ok);  // same slot
  EXPECT_TRUE(capture({{"error_code", "OVX-CORE-9001"}, {"operation", "settings.save"}}).ok);  // another slot
  auto uploads = wait_for("POST", "/bug-reports", 2);
  // wait_for is satisfied by two uploads; the pause gives a wrong third one time to arrive before
  // they are counted again.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(cloud.requests("POST", "/bug-reports").size(), 2u);
  // Counting the requests of every kind shows that a capture uploads without the GET checks a
  // manual report makes.
  EXPECT_EQ(cloud.requests().size(), 2u);
}

TEST_F(CaptureTest, BackEndFaultsShareTheSlotTable) {
  cloud.serve_support_paths();
  // The test takes the slot itself, as a back-end fault would, so the capture with the same code,
  // operation and version finds it used.
  ASSERT_TRUE(reporter->claim_auto_report_slot("OVX-CORE-9001:settings.save:1.0.0-test"));
  EXPECT_TRUE(capture({{"operation", "settings.save"}}).ok);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_TRUE(capture({{"operation", "not.listed"}}).ok);  // becomes frontend.window_error: a free slot
  EXPECT_EQ(wait_for("POST", "/bug-reports", 1).size(), 1u);
  // The claim now fails because the fallback capture took this slot: claiming marks the slot in
  // the same call that tests it.
  EXPECT_FALSE(reporter->claim_auto_report_slot("OVX-CORE-9001:frontend.window_error:1.0.0-test"));
}

// Values are repaired one by one instead of refusing the capture: a bad incident id gets a new
// UUID, an operation or source kind in the wrong case falls back to a default, and elapsed_ms is
// clamped from 100,000,000 to 86,400,000. The stacks are left out altogether.
TEST_F(CaptureTest, ReportCarriesOnlyNormalisedFields) {
  cloud.serve_support_paths();
  auto answer = capture({{"event_type", "react_render_error"},
                         {"error_code", " OVX-LLM-2202 "},
                         {"incident_id", "not-a-uuid"},
                         {"operation", "Settings.Save"},
                         {"source_kind", "Frontend"},
                         {"trace_id", "frontend-abc.DEF_1-2"},
                         {"startup_phase", "startup"},
                         {"elapsed_ms", 100000000},
                         {"stack", "secret stack at file:///home/me/x.js"},
                         {"component_stack", "in <Secret>"}});
  ASSERT_TRUE(answer.ok);
  EXPECT_TRUE(answer.value.is_null());
  auto raw = wait_for("POST", "/bug-reports", 1).at(0).body;
  auto body = nlohmann::json::parse(raw);
  EXPECT_EQ(body["trigger_kind"], "frontend_react_render_error");
  EXPECT_EQ(body["title"], "React 页面渲染失败");
  EXPECT_EQ(body["current_page"].get<std::string>().find("abc"), std::string::npos) << body["current_page"];
  auto details = body["diagnostics"]["error_context"]["details"];
  EXPECT_EQ(details.size(), 12u);
  EXPECT_EQ(details["error_code"], "OVX-LLM-2202");
  EXPECT_EQ(details["operation"], "frontend.window_error");
  EXPECT_EQ(details["source_kind"], "frontend_state");
  EXPECT_EQ(details["frontend_trace_id"], "frontend-abc.DEF_1-2");
  EXPECT_EQ(details["phase"], "startup");
  EXPECT_EQ(details["elapsed_ms"], 86400000);
  EXPECT_TRUE(util::is_uuid_v4(details["incident_id"].get<std::string>()));
  EXPECT_EQ(raw.find("secret stack"), std::string::npos);
  EXPECT_EQ(raw.find("<Secret>"), std::string::npos);
}

TEST(CaptureUnitTest, NormalisationTables) {
  struct CodeCase {
    std::string_view code;
    bool well_formed;
  };
  // The middle part takes upper-case letters: 16 of them pass, a single one does not, and neither
  // does C0RE with its digit. Three digits are too few, and nothing may follow the number.
  for (auto c : {CodeCase{"OVX-CORE-9001", true}, {"OVX-ABCDEFGHIJKLMNOP-1234", true}, {"ovx-core-9001", false},
                 {"OVX-C0RE-9001", false}, {"OVX-CORE-901", false}, {"OVX-CORE-9001-1", false}, {"OVX-C-9001", false}})
    EXPECT_EQ(is_well_formed_desktop_error_code(c.code), c.well_formed) << c.code;

  struct TraceCase {
    std::string_view trace;
    std::optional<std::string> kept;
  };
  // A trace is kept if it is a UUID, which is lower-cased, or "frontend-" followed by permitted
  // characters. The bare prefix, a blank or an é makes the trace drop out without failing the
  // report.
  for (const auto& c : {TraceCase{"frontend-a", "frontend-a"}, {"frontend-", std::nullopt},
                        {"frontend-a b", std::nullopt}, {"frontend-é", std::nullopt},
                        {"frontend-" + std::string(88, 'a'), std::nullopt},
                        {"3F2504E0-4F89-41D3-9A0C-0305E82C3301", "3f2504e0-4f89-41d3-9a0c-0305e82c3301"}}) {
    FrontendErrorReportRequest req;
    req.current_page = "/";
    req.message = "m";
    req.trace_id = std::string(c.trace);
    auto prepared = prepare_frontend_fault_report(req, "1.0");
    ASSERT_TRUE(prepared.has_value());
    EXPECT_EQ(prepared->trace_id, c.kept) << c.trace;
  }
  FrontendErrorReportRequest req;
    req.current_page = "/";
    req.message = "m";
  // The phase is compared exactly, so "Startup" becomes the default "frontend", whereas the
  // operation is trimmed first and goes into the slot key in its trimmed form.
  req.phase = "Startup";
  req.operation = "  update.check ";
  auto prepared = prepare_frontend_fault_report(req, "1.0");
  EXPECT_EQ(prepared->phase, "frontend");
  EXPECT_EQ(prepared->slot_key, "OVX-CORE-9001:update.check:1.0");
  EXPECT_FALSE(prepared->elapsed_ms.has_value());
}

TEST_F(CaptureTest, TrackPageStoresTheSanitisedPage) {
  struct Case {
    std::string page;
    std::string stored;
  };
  const Case cases[] = {{"", ""}, {"/chat/42", "/chat/42"}, {std::string(5000, 'a'), std::string(kCurrentPageChars, 'a')}};
  for (const auto& c : cases) {
    ASSERT_TRUE(call("bug_report_track_page", {{"page", c.page}}).ok);
    EXPECT_EQ(reporter->snapshot().current_page, c.stored);
  }
  // Redaction happens when the page is tracked, so the key is not even held in the reporter's
  // snapshot.
  ASSERT_TRUE(call("bug_report_track_page", {{"page", "/x?api_key=sk-abcdefghijklmnopqrstuvwxyz123456"}}).ok);
  EXPECT_EQ(reporter->snapshot().current_page->find("sk-abcdef"), std::string::npos);
}

// --- support messages and history ---------------------------------------------

// --- automatic reports of back-end faults --------------------------------------

class AutoReportTest : public ReportTest {
 protected:
  // Builds the route a logged fault takes: the bug report layer receives the event and passes it
  // to the reporter, whose hand-off uploads it. Without the hand-off set here, the control fault
  // in the test below would not reach the cloud.
  void SetUp() override {
    ReportTest::SetUp();
    logging::install(logging::Filter::parse_or_default("info"),
                     {events, std::make_shared<orvane::bug_report::BugReportLayer>(reporter)});
    reporter->set_auto_report_handoff(orvane::bug_report::auto_report_handoff(harness.runtime(), cfg));
    cloud.serve_support_paths();
  }
};

TEST_F(AutoReportTest, RefusedInputIsNeverUploadedWhileRealFaultsAre) {
  auto page = nlohmann::json::parse(call("get_settings").value.dump());
  auto huge_locale = page;
  huge_locale["locale"] = std::string(10 * 1024 * 1024, 'x');
  auto stale = page;
  stale["settings_revision"] = page["settings_revision"].get<std::uint64_t>() + 5;
  // The explicit length 3 keeps the NUL inside "a\0b"; built from the literal alone, the string
  // would end after "a".
  const std::pair<const char*, nlohmann::json> refused[] = {
      {"chat_create_session", {{"title", std::string(81, 't')}}},
      {"chat_create_session", {{"title", std::string("a\0b", 3)}}},
      {"chat_rename_session", {{"sessionId", "none"}, {"title", std::string(81, 't')}}},
      {"save_settings", {{"settings", huge_locale}}},
      {"save_settings", {{"settings", stale}}},
      {"save_settings", nlohmann::json::object()},
  };
  for (const auto& [command, args] : refused) {
    auto answer = call(command, args);
    EXPECT_FALSE(answer.ok) << command;
    // The refusals share one code, whether the title, the settings or the missing argument is at
    // fault.
    EXPECT_EQ(answer.value["code"], "OVX-FILE-4003") << command << answer.value.dump().substr(0, 200);
  }
  EXPECT_EQ(cfg->get().locale, page["locale"]);
  // A storage fault logged after them is uploaded: the path works, and only it was taken.
  (void)ClientFaultV1::for_operation(DesktopErrorCode::Storage4103, "test.control", "storage", std::nullopt,
                                     std::nullopt);
  auto uploads = wait_for("POST", "/bug-reports", 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Read again after the pause, so a late upload from one of the refusals would push the count
  // above one.
  uploads = cloud.requests("POST", "/bug-reports");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_NE(uploads[0].body.find("test.control"), std::string::npos);
}

class SupportTest : public ReportTest {};

// A blank title is allowed and becomes an empty subject. The request has no locale, so the one in
// the settings is sent.
TEST_F(SupportTest, MessageBodyWithoutAnAccount) {
  edit([](auto& s) { s.locale = "de-DE"; });
  cloud.serve_support_paths();
  auto answer =
      call("support_message_submit", {{"req", {{"title", "  "}, {"description", " help me "}, {"current_page", "/s"}}}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value["id"], "sm-1");
  auto sent = cloud.requests("POST", "/support/messages").at(0);
  EXPECT_FALSE(sent.header("Authorization").has_value());
  // nlohmann::json writes keys in sorted order, so equality after a parse and dump means the body
  // was already sorted and compact.
  EXPECT_EQ(sent.body, nlohmann::json::parse(sent.body).dump()) << "sorted keys";
  auto body = nlohmann::json::parse(sent.body);
  EXPECT_EQ(body["subject"], "");
  EXPECT_EQ(body["message"], "help me");
  EXPECT_EQ(body["locale"], "de-DE");
  EXPECT_EQ(body["source"], "desktop");
  EXPECT_EQ(body["recipient"], kSupportRecipient);
  EXPECT_TRUE(body["sender_email"].is_null());
  EXPECT_EQ(body["metadata"], (nlohmann::json{{"has_device_token", false}, {"install_id", cfg->get().install_id}}));
}

TEST_F(SupportTest, FailuresArePlainTextsWithACappedSanitisedEcho) {
  std::string busy;
  while (busy.size() < 2000) busy += "busy ";
  // Two replies for the same path are used in the order they were added: the 500 answers the first
  // call, the 200 the second.
  cloud.on("POST", "/support/messages",
           fakes::FakeCloud::raw(500, "sk-abcdefghijklmnopqrstuvwxyz123456 " + busy));
  cloud.on_json("POST", "/support/messages", 200, {{"id", "x"}});
  nlohmann::json req = {{"title", "t"}, {"description", "d"}, {"current_page", "/"}};
  auto answer = call("support_message_submit", {{"req", req}});
  ASSERT_FALSE(answer.ok);
  auto text = answer.value.get<std::string>();
  const std::string prefix = "客服反馈接口返回 500 Internal Server Error: ";
  ASSERT_TRUE(text.starts_with(prefix)) << text;
  EXPECT_EQ(text.find("sk-abcdef"), std::string::npos);
  auto echoed = text.substr(prefix.size());
  EXPECT_LE(echoed.size(), 500u);
  // The lower bound shows that the echo was cut to the limit, not dropped: the reply has over
  // 2,000 bytes, of which at most 500 come back.
  EXPECT_GT(echoed.size(), 400u);

  answer = call("support_message_submit", {{"req", req}});
  EXPECT_EQ(answer.value.get<std::string>(), "客服反馈响应解析失败: missing field `status`");
}

// Items keep the cloud's order, b before a. A missing title becomes null, an unknown key such as
// extra is dropped, and the compared dump pins the order of the keys.
TEST_F(SupportTest, HistoryPassesItemsThroughInOrder) {
  edit([](auto& s) { s.device_token = "device-token-1"; });
  cloud.serve_support_paths({{{"id", "b"}, {"source", "manual"}, {"trigger_kind", "manual_feedback"},
                              {"status", "open"}, {"created_at", "c"}, {"updated_at", "u"}, {"extra", 1}},
                             {{"id", "a"}, {"title", "T"}, {"source", "auto"}, {"trigger_kind", "x"},
                              {"status", "closed"}, {"created_at", "c"}, {"updated_at", "u"}}});
  auto answer = call("bug_report_list_history");
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value.dump(),
            R"([{"id":"b","title":null,"source":"manual","trigger_kind":"manual_feedback","status":"open",)"
            R"("created_at":"c","updated_at":"u"},{"id":"a","title":"T","source":"auto","trigger_kind":"x",)"
            R"("status":"closed","created_at":"c","updated_at":"u"}])");
  auto sent = cloud.requests("GET", "/bug-reports").at(0);
  EXPECT_EQ(fakes::FakeCloud::query_param(sent, "install_id"), cfg->get().install_id);
  EXPECT_EQ(fakes::FakeCloud::query_param(sent, "limit"), "50");
  EXPECT_EQ(sent.header("Authorization").value_or(""), "Bearer device-token-1");
}

TEST_F(SupportTest, HistoryFailuresAreOneFault) {
  struct Case {
    fakes::Reply reply;
  };
  // An HTTP error, an item without trigger_kind and a body that is not JSON: the caller gets the
  // same code for all three.
  const Case cases[] = {
      {fakes::FakeCloud::json(401, {{"detail", "no"}})},
      {fakes::FakeCloud::json(200, {{"items", {{{"id", "a"}, {"source", "s"}, {"status", "s"}, {"created_at", "c"},
                                                {"updated_at", "u"}}}}})},
      {fakes::FakeCloud::raw(200, "not json")},
  };
  for (const auto& c : cases) {
    // A cloud of its own for each case keeps the replies apart; the settings have to point to its
    // address before the call.
    fakes::FakeCloud fresh(harness.runtime().executor());
    fresh.on("GET", "/bug-reports", c.reply);
    edit([&](auto& s) { s.orvane_proxy_url = fresh.base_url(); });
    auto answer = call("bug_report_list_history");
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value["code"], "OVX-CORE-9001");
    auto fault = events->last_fault();
    EXPECT_EQ(fault["operation"], "bug_report.history.list");
    EXPECT_EQ(fault["source_kind"], "other");
  }
  // An empty listing is not a failure.
  fakes::FakeCloud empty(harness.runtime().executor());
  empty.on_json("GET", "/bug-reports", 200, {{"items", nlohmann::json::array()}});
  edit([&](auto& s) { s.orvane_proxy_url = empty.base_url(); });
  auto answer = call("bug_report_list_history");
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, ipc::AnswerJson::array());
}

}  // namespace
}  // namespace orvane::bug_report

namespace orvane::bug_report {
namespace {

// An unknown key is ignored and a null locale is accepted. Unlike the manual report, this request
// may not be given as an array.
TEST(SupportMessageReaderTest, ReadErrorsAreExact) {
  struct Case {
    std::string_view request;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"title":"t","description":"d","current_page":"/","locale":null,"other":1})", "ok"},
      {R"({"title":"t","description":"d"})", "missing field `current_page`"},
      {R"({"title":1,"description":"d","current_page":"/"})", "invalid type: integer `1`, expected a string"},
      {R"({"title":"t","description":"d","current_page":"/","locale":7})", "invalid type: integer `7`, expected a string"},
      {R"(["t","d","/"])", "invalid type: sequence, expected struct SupportMessageRequest"},
  };
  for (const auto& c : cases) {
    auto read = read_support_message(nlohmann::json::parse(c.request));
    EXPECT_EQ(read ? "ok" : read.error(), c.error) << c.request;
  }
  EXPECT_EQ(read_support_message(nlohmann::json::parse(R"({"title":"t","description":"d","current_page":"/",)"
                                                       R"("locale":"de-DE"})"))
                ->locale,
            "de-DE");
}

}  // namespace
}  // namespace orvane::bug_report

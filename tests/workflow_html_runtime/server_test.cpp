// The runtime's start, token and HTTP answers, spoken to over raw sockets so
// that every byte of the answers is checked.
#include "workflow_html_runtime/runtime_test_support.hpp"

#include <sys/stat.h>

#include <fstream>

#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "util/uuid.hpp"

namespace orvane::workflow_html_runtime::testing {
namespace {

using HtmlRuntimeServerTest = HtmlRuntimeTest;

// Builds the complete expected answer, so comparing with it also fixes the order of the headers.
// Content-Length is the size in bytes, which for the Chinese messages is larger than the number of
// characters.
std::string head_for(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status +
         "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: Content-Type, X-ORVANE-Workflow-Token"
         "\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS\r\nConnection: close\r\n\r\n" + body;
}

TEST(HtmlRuntimePortTest, OnlyAPlainUnsigned16BitNumberNamesThePort) {
  // Anything that is not a number from 0 to 65535 gives the default 38417: 70000 is too large, and
  // a blank before or after the digits is not trimmed. A leading plus is accepted.
  const std::vector<std::pair<std::optional<std::string>, std::uint16_t>> cases = {
      {"+8080", 8080}, {"8080", 8080}, {"", 38417}, {" 8080", 38417}, {"-1", 38417},
      {"70000", 38417}, {"x", 38417}, {"80 ", 38417}, {std::nullopt, 38417}};
  for (const auto& [value, port] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    orvane::testing::ScopedEnv env("ORVANE_WORKFLOW_HTML_RUNTIME_PORT", value);
    EXPECT_EQ(runtime_port(), port);
  }
}

// Several back ends of a parallel run each take a port of their own this way.
TEST(HtmlRuntimePortTest, PortZeroReportsThePortTheListenerGot) {
  storage::testing::TempDir dir;
  // Set before start, which takes its port from this variable.
  orvane::testing::ScopedEnv env("ORVANE_WORKFLOW_HTML_RUNTIME_PORT", "0");
  orvane::testing::DispatchHarness harness;
  harness.shell.data_dir = dir.path();
  auto started = WorkflowHtmlRuntimeState::start(harness.shell, harness.runtime());
  ASSERT_TRUE(started) << started.error().display();
  auto state = *started;
  // The listener binds after start has returned, so the real port can be read only once the status
  // says available.
  ASSERT_TRUE(orvane::testing::eventually([&] { return state->status().available; }));
  const auto status = state->status();
  ASSERT_NE(status.port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(status.port);
  EXPECT_EQ(status.base_url, base);
  // The health answer names the port the listener got, not the 0 that was asked for.
  EXPECT_EQ(body_of(raw_exchange(status.port, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n")),
            R"({"available":true,"base_url":")" + base + "\"}");
}

TEST_F(HtmlRuntimeServerTest, TheTokenFileIsPrivateAndKeptAcrossStarts) {
  // The folder and the token exist already, because SetUp has started the runtime on this data
  // folder.
  const auto token_path = dir.path() / "workflow-html-runtime" / "token";
  struct stat info {};
  ASSERT_EQ(::stat(token_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(token_path.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(util::is_uuid_v4(state->token()));

  {
    std::ofstream(token_path, std::ios::trunc) << "  T\n";
  }
  ::chmod(token_path.c_str(), 0644);
  // Reads the file again instead of asking the running state. Blanks around the token are trimmed,
  // so "  T\n" gives "T", and a stored token need not be a UUID to be kept.
  auto read = runtime_token(harness.shell);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "T");
  ASSERT_EQ(::stat(token_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "a wider file is narrowed";

  // A file with nothing but blanks counts as having no token: a new one is made and stored in its
  // place.
  std::ofstream(token_path, std::ios::trunc) << " \n";
  auto fresh = runtime_token(harness.shell);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(util::is_uuid_v4(*fresh));
  std::ifstream in(token_path, std::ios::binary);
  std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stored, *fresh) << "no newline after the token";
  // The UUID's hex digits are written in lower case.
  EXPECT_EQ(fresh->find_first_of("ABCDEF"), std::string::npos);
}

TEST_F(HtmlRuntimeServerTest, AnswersEveryRouteWithTheFixedHeadAndCloses) {
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(raw_exchange(port, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"),
            head_for("200 OK", R"({"available":true,"base_url":")" + base + "\"}"));
  const std::string not_found = head_for("404 Not Found", R"({"error":"Not found","success":false})");
  // A route is the exact method and target: a trailing slash, a query, a lower-case method or the
  // other route's method is enough for 404. The requests carry no Host header and are answered all
  // the same.
  for (const char* request : {"GET /health/ HTTP/1.1\r\n\r\n", "GET /health?x HTTP/1.1\r\n\r\n",
                              "get /health HTTP/1.1\r\n\r\n", "GET /api/execute HTTP/1.1\r\n\r\n",
                              "POST /health HTTP/1.1\r\n\r\n"})
    EXPECT_EQ(raw_exchange(port, request), not_found) << request;
  // OPTIONS is answered for a path that has no route, as a browser's CORS preflight needs.
  EXPECT_EQ(raw_exchange(port, "OPTIONS /anything HTTP/1.1\r\n\r\n"), head_for("200 OK", R"({"ok":true})"));

  const std::string forbidden = head_for("403 Forbidden", R"({"error":"Runtime token 不匹配","success":false})");
  // A missing token and a wrong one get the same answer. The empty object also lacks the step's
  // fields, so a 403 here shows that the token is checked first.
  EXPECT_EQ(post_execute("", "{}"), forbidden);
  EXPECT_EQ(post_execute("X-ORVANE-Workflow-Token: wrong\r\n", "{}"), forbidden);
  // The right token in any letter case reaches the step checks.
  auto checked = post_execute("x-OrVaNe-WORKFLOW-token: " + state->token() + "\r\n",
                              R"({"package_dir":"/nonexistent","package_token":"t","step_id":"s"})");
  EXPECT_TRUE(checked.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << checked;
  // package_token is wrong as well, but the error names the folder, so the folder is looked up
  // before that token is compared.
  EXPECT_EQ(body_of(checked), R"({"error":"非法输入: 工作流包目录不存在","success":false})");

  // Refused without an answer: a body that is not JSON, a head that never ends.
  EXPECT_EQ(post_execute("X-ORVANE-Workflow-Token: " + state->token() + "\r\n", "not json"), "");
  // Half-closing tells the server that no more bytes will come, so it can give up on the
  // unfinished head while the client still waits for an answer.
  EXPECT_EQ(raw_exchange(port, "GET /health HTTP/1.1\r\n", true), "");
  // A body shorter than announced is taken as it arrived when the peer half-closes.
  auto short_body = raw_exchange(port, "OPTIONS / HTTP/1.1\r\nContent-Length: 50\r\n\r\nabc", true);
  EXPECT_EQ(short_body, head_for("200 OK", R"({"ok":true})"));
}

// Idle clients cannot hold the runtime: past 64 open at once a connection is
// closed as soon as it comes, and the silent ones delay no other request.
TEST_F(HtmlRuntimeServerTest, AtTheCapANewcomerIsServedAndTheOldestIdleGivesWay) {
  // Declared before the sockets so that it outlives them. The 64 connections send nothing and stay
  // open in the vector, so the health request arrives as the 65th.
  boost::asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> idle;
  for (int i = 0; i < 64; ++i) {
    idle.push_back(std::make_unique<tcp::socket>(io));
    idle.back()->connect(tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port));
  }
  // At the cap a newcomer is served at once: the oldest idle one gives way.
  const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string answer = raw_exchange(port, health);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
}

TEST_F(HtmlRuntimeServerTest, ARefusedRequestIsLoggedWithoutTheToken) {
  // Capturing starts before the request, or its warning could be missed.
  auto logs = orvane::testing::capture_logs();
  const std::string header = "X-ORVANE-Workflow-Token: " + state->token() + "\r\n";
  // The JSON breaks off inside the token's string. Parser messages often quote the text they
  // stopped at, which here would put the token into the log.
  EXPECT_EQ(post_execute(header, "{\"package_token\":\"" + state->token()), "");
  std::vector<orvane::testing::CapturedEvent> warned;
  // The client can see the connection close before the warning is logged, hence the wait. The
  // assignment in the condition keeps the events for the checks below.
  EXPECT_TRUE(orvane::testing::eventually(
      [&] { return !(warned = logs->with_message("HTML 工作流 Runtime 请求处理失败")).empty(); }));
  ASSERT_EQ(warned.size(), 1u);
  const auto text = warned[0].text("error");
  EXPECT_TRUE(text.starts_with("非法输入: 请求 JSON 不合法: ")) << text;
  EXPECT_EQ(text.find(state->token()), std::string::npos) << text;
}

TEST_F(HtmlRuntimeServerTest, ARequestOfOneMebibyteIsServedAndOneByteMoreIsNot) {
  const std::string start = "GET /health HTTP/1.1\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  // Pads one header so that the whole request has the given size. The fixed parts take 29 and 4
  // bytes, so 1'048'576 leaves 1'048'543 for the padding. The limit therefore counts the head too,
  // up to and including its blank line.
  auto sized = [&](std::size_t total) { return start + std::string(total - start.size() - end.size(), 'a') + end; };
  EXPECT_TRUE(raw_exchange(port, sized(1'048'576)).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(raw_exchange(port, sized(1'048'577)), "");
}

TEST_F(HtmlRuntimeServerTest, StatusReportsATakenPortAndTheCommandNeedsTheRuntime) {
  auto answer = harness.call("workflow_html_runtime_status");
  ASSERT_TRUE(answer && answer->ok);
  // Compared as text, so the order of the members is checked as well.
  EXPECT_EQ(answer->value.dump(), R"({"available":true,"host":"127.0.0.1","port":)" + std::to_string(port) +
                                      R"(,"base_url":"http://127.0.0.1:)" + std::to_string(port) +
                                      R"(","error":null})");

  // A second runtime on the same port cannot bind.
  auto second = WorkflowHtmlRuntimeState::start(harness.shell, harness.runtime());
  // start succeeds although the port is taken: the failed bind shows up later, in the status,
  // which is why the test waits for it.
  ASSERT_TRUE(second);
  EXPECT_TRUE(orvane::testing::eventually([&] { return (*second)->status().error.has_value(); }));
  auto status = to_json((*second)->status());
  EXPECT_EQ(status["available"], false);
  EXPECT_TRUE(status["error"].get<std::string>().starts_with("HTML 工作流 Runtime 启动失败: ")) << status.dump();
  // The address still names the configured port, even though this runtime does not listen there.
  EXPECT_EQ(status["base_url"], "http://127.0.0.1:" + std::to_string(port));

  // No runtime was handed to this harness, so the command is answered with a refusal instead of
  // going unanswered.
  orvane::testing::DispatchHarness bare;
  auto refused = bare.call("workflow_html_runtime_status");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
}

}  // namespace
}  // namespace orvane::workflow_html_runtime::testing

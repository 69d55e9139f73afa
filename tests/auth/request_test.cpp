// The request helpers against the fake cloud: what is sent, what each kind of
// answer yields, the sign-in cleared after a 401 to a sign-in request, and one
// API result per request left with the bug reporter.
#include <gtest/gtest.h>

#include "auth/request.hpp"
#include "commands/auth_test_support.hpp"

namespace {

using namespace orvane::auth;
using orvane::fakes::FakeCloud;
using nlohmann::json;

// Calls the request helpers directly, without the dispatcher, and runs each one to its end. Every
// helper is given the bug reporter and leaves its result there, so a test can compare what the
// caller got with what was recorded. Only the sign-in helper takes the configuration, and it is
// the one that clears the stored sign-in after a 401.
class AuthRequestTest : public orvane::testing::AuthTest {
 protected:
  AuthHttpResult<json> post(std::string_view path, const json& body = json::object()) {
    return run(perform_auth_request_context(*cfg, *reporter, cloud.base_url() + std::string(path), body));
  }
  std::vector<orvane::bug_report::ApiResultEntry> api_results() const { return reporter->snapshot().api_results; }
};

TEST_F(AuthRequestTest, ASignInPostSendsCompactJsonAndRecordsTheResult) {
  cloud.on_json("POST", "/auth/x", 200, {{"ok", true}});
  // The fake matches on the path alone, so the query string does not get in the way of finding the
  // reply. nlohmann::json sorts its keys, which is why "a" goes out before "b", and "é" is sent as
  // plain UTF-8 instead of an escape.
  auto answer = post("/auth/x?k=v", {{"b", 1}, {"a", "é"}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["ok"], true);
  auto sent = cloud.requests("POST", "/auth/x");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"a":"é","b":1})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  // A sign-in request is made before there is a token, so it must not carry one.
  EXPECT_FALSE(sent[0].header("Authorization").has_value());
  auto results = api_results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].ok);
  EXPECT_EQ(results[0].method, "POST");
  EXPECT_EQ(results[0].status_code, 200);
  EXPECT_TRUE(results[0].latency_ms.has_value());
  EXPECT_FALSE(results[0].error.has_value());
}

TEST_F(AuthRequestTest, EachKindOfAnswerHasItsFailureAndRecord) {
  struct Case {
    const char* path;
    orvane::fakes::Reply reply;
    std::optional<AuthHttpFailureKind> kind;  // none: success
    std::optional<std::uint16_t> status;
    std::optional<std::string> recorded_error;
  };
  // The body is parsed before the status is judged: an HTML page with a 502 and an empty 204 are
  // both parse failures that keep their status, while the 400 with readable JSON is a status
  // failure. A literal null is valid JSON and therefore a success. A dropped connection has no
  // status at all.
  const Case cases[] = {
      {"/auth/empty", FakeCloud::raw(204, ""), AuthHttpFailureKind::ResponseParse, 204, "response_invalid"},
      {"/auth/null", FakeCloud::raw(200, "null"), std::nullopt, 200, std::nullopt},
      {"/auth/html", FakeCloud::raw(502, "<html>"), AuthHttpFailureKind::ResponseParse, 502, "response_invalid"},
      {"/auth/bad", FakeCloud::json(400, {{"detail", "web_login_required"}}), AuthHttpFailureKind::HttpStatus, 400,
       "http_status_failure"},
      {"/auth/drop", FakeCloud::dropped(), AuthHttpFailureKind::Network, std::nullopt, "network_unavailable"},
  };
  for (const auto& c : cases) {
    cloud.on("POST", c.path, c.reply);
    auto answer = post(c.path);
    // Results are appended, so the last entry belongs to the request just made.
    auto last = api_results().back();
    EXPECT_EQ(last.error, c.recorded_error) << c.path;
    EXPECT_EQ(last.status_code, c.status) << c.path;
    // A success carries no error, so this case has to leave the loop before error() is read.
    if (!c.kind) {
      ASSERT_TRUE(answer.has_value()) << c.path;
      EXPECT_TRUE(answer->is_null());
      continue;
    }
    ASSERT_FALSE(answer.has_value()) << c.path;
    EXPECT_EQ(answer.error().kind(), *c.kind) << c.path;
    EXPECT_EQ(answer.error().status(), c.status) << c.path;
  }
  // Counted before the extra post below, which would add a sixth record to the five cases.
  EXPECT_EQ(api_results().size(), std::size(cases));
  // The detail "web_login_required" outranks the fallback: the caller passes Auth1008 and still
  // gets OVX-AUTH-1005.
  auto web = post("/auth/bad");
  EXPECT_EQ(as_str(std::move(web.error()).into_client_fault("auth.login", DesktopErrorCode::Auth1008).code()),
            "OVX-AUTH-1005");
}

TEST_F(AuthRequestTest, AnUnparsableUrlFailsLikeAnUnreachableHost) {
  auto answer = run(perform_auth_request_context(*cfg, *reporter, "not a url", json::object()));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind(), AuthHttpFailureKind::Network);
  EXPECT_EQ(api_results().back().error, "network_unavailable");
  // The address is recorded as it was given, even though it could not be parsed.
  EXPECT_EQ(api_results().back().endpoint, "not a url");
}

TEST_F(AuthRequestTest, A401ToASignInRequestClearsTheSignInOnlyWithAJsonBody) {
  // This expiry lies in the year 2096, so the stored token cannot run out during the test.
  signed_in(4'000'000'000);
  // The two answers that must keep the sign-in come first, because the JSON 401 at the end leaves
  // nothing to keep.
  cloud.on("POST", "/auth/html401", FakeCloud::raw(401, "<html>"));
  auto html = post("/auth/html401");
  EXPECT_EQ(html.error().kind(), AuthHttpFailureKind::ResponseParse);
  EXPECT_TRUE(settings().device_token.has_value());

  cloud.on_json("GET", "/me", 401, {{"detail", "nope"}});
  // The helper sends the token it is handed, here "tok", and not the stored one. A 401 to such a
  // request leaves the sign-in in place even though its body is JSON.
  auto get = run(perform_authenticated_get_context(cloud.base_url() + "/me", "tok", *reporter));
  EXPECT_EQ(get.error().kind(), AuthHttpFailureKind::HttpStatus);
  EXPECT_EQ(cloud.requests("GET", "/me")[0].header("Authorization"), "Bearer tok");
  EXPECT_TRUE(settings().device_token.has_value());

  cloud.on_json("POST", "/auth/json401", 401, {{"detail", "nope"}});
  auto refused = post("/auth/json401");
  EXPECT_EQ(refused.error().kind(), AuthHttpFailureKind::HttpStatus);
  EXPECT_EQ(refused.error().status(), 401);
  auto s = settings();
  // One leftover value makes the whole expression true, so the four have to be gone together.
  EXPECT_FALSE(s.device_token || s.refresh_token || s.user_id || s.access_token_expires_at);
  EXPECT_EQ(events->with_message("云端认证失效，已清理本地登录态").size(), 1u);
}

TEST_F(AuthRequestTest, AClearThatCannotBeStoredIsOnlyLogged) {
  signed_in(4'000'000'000);
  // Writes are refused only after signing in, since the sign-in has to be in place for the clear
  // to have something to remove.
  refuse_settings_writes();
  cloud.on_json("POST", "/auth/login", 401, {{"detail", "x"}});
  auto refused = post("/auth/login");
  // The caller still gets the cloud's 401. The storage failure shows up only as the warning below,
  // and the token stays in the settings.
  EXPECT_EQ(refused.error().status(), 401);
  auto warned = events->with_message("云端认证失效后清理本地登录态失败");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].fields["source_kind"], "storage");
  EXPECT_TRUE(settings().device_token.has_value());
}

TEST_F(AuthRequestTest, AuthenticatedWritesCarryTokenAndBody) {
  cloud.on_json("PUT", "/me/profile", 200, {{"id", "u"}});
  auto answer = run(perform_authenticated_write_context("PUT", cloud.base_url() + "/me/profile", "tok",
                                                        {{"display_name", "N"}}, *reporter));
  ASSERT_TRUE(answer.has_value());
  auto sent = cloud.requests("PUT", "/me/profile").at(0);
  EXPECT_EQ(sent.header("Authorization"), "Bearer tok");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.body, R"({"display_name":"N"})");
  EXPECT_EQ(api_results().back().method, "PUT");
}

}  // namespace

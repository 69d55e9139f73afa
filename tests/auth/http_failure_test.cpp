// Failure records of account requests: which fault each becomes, the detail
// text of error answers, and the faults of non-HTTP errors.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/http_failure.hpp"

namespace {

using namespace orvane::auth;
using orvane::OrvaneError;
using orvane::contracts::desktop_fault::as_str;
using nlohmann::json;

TEST(AuthFailureTest, EachFailureBecomesItsFault) {
  struct Case {
    const char* name;
    // The value is kept ready-made, while unauthorized is the caller's choice of code for a
    // refused sign-in.
    AuthHttpFailure failure;
    DesktopErrorCode unauthorized;
    const char* code;
  };
  // A known detail decides first: invalid_refresh_token gives 1006 although the caller passed
  // 1008. Otherwise 401 and 403 take the caller's code and 408 is a time-out. An unreadable 404
  // counts as a bad answer, but an unreadable 503 still counts as a server failure.
  const Case cases[] = {
      {"refresh detail beats the status", AuthHttpFailure::http_status(401, "invalid_refresh_token", "u"),
       DesktopErrorCode::Auth1008, "OVX-AUTH-1006"},
      {"unknown detail on 401", AuthHttpFailure::http_status(401, "nope", "u"), DesktopErrorCode::Auth1008,
       "OVX-AUTH-1008"},
      {"web login on 400", AuthHttpFailure::http_status(400, "web_login_required", "u"), DesktopErrorCode::Auth1008,
       "OVX-AUTH-1005"},
      {"unknown detail on 404", AuthHttpFailure::http_status(404, "x", "u"), DesktopErrorCode::Auth1006,
       "OVX-CLOUD-2101"},
      {"408 with a body", AuthHttpFailure::http_status(408, "x", "u"), DesktopErrorCode::Auth1006, "OVX-NET-2002"},
      {"unreadable 401", AuthHttpFailure::invalid_response(401, "e"), DesktopErrorCode::Auth1006, "OVX-AUTH-1006"},
      {"unreadable 404", AuthHttpFailure::invalid_response(404, "e"), DesktopErrorCode::Auth1006, "OVX-CLOUD-2102"},
      {"unreadable 503", AuthHttpFailure::invalid_response(503, "e"), DesktopErrorCode::Auth1006, "OVX-CLOUD-2101"},
      {"unreadable 408", AuthHttpFailure::invalid_response(408, "e"), DesktopErrorCode::Auth1006, "OVX-NET-2002"},
      {"no answer", AuthHttpFailure::from_request(OrvaneError::other("refused")), DesktopErrorCode::Auth1006,
       "OVX-NET-2001"},
      {"client time-out", AuthHttpFailure::from_request(OrvaneError::timeout("slow")), DesktopErrorCode::Auth1006,
       "OVX-NET-2002"},
      {"waiting ran out", AuthHttpFailure::timeout(410, "gone"), DesktopErrorCode::Auth1006, "OVX-NET-2002"},
      {"status only 403", AuthHttpFailure::status_only(403, "l"), DesktopErrorCode::Auth1008, "OVX-AUTH-1008"},
  };
  // The loop copies each case because the table is const and the failure is moved from when it
  // becomes a fault.
  for (auto c : cases) {
    auto fault = std::move(c.failure).into_client_fault("auth.test", c.unauthorized);
    EXPECT_EQ(as_str(fault.code()), c.code) << c.name;
  }
}

TEST(AuthFailureTest, MessagesNameTheStatusWithItsPhrase) {
  EXPECT_EQ(AuthHttpFailure::http_status(401, "d", "https://x/me").error().detail(),
            "https://x/me 返回 401 Unauthorized: d");
  // 599 has no standard phrase, so the message carries a placeholder text in its place.
  EXPECT_EQ(AuthHttpFailure::status_only(599, "微信登录轮询").error().detail(), "微信登录轮询 返回 HTTP 599 <unknown status code>");
  EXPECT_EQ(AuthHttpFailure::timeout(std::nullopt, "t").error().kind(), OrvaneError::Kind::Timeout);
  // The failure's own detail is the bare text from the server; the detail of its error, checked
  // above, is the whole message.
  EXPECT_EQ(AuthHttpFailure::http_status(500, "d", "l").detail(), "d");
}

TEST(AuthFailureTest, ErrorDetailReadsStringsAndLocatedMessages) {
  struct Case {
    const char* body;
    const char* detail;
  };
  // A string is kept as it is, spaces included. In a list, the location is joined with dots and
  // the messages with "; ". Whole numbers stay in a location, but 1.5 is dropped, giving "a.b: m".
  // A detail without usable messages is shown as JSON, and a missing one as "unknown error".
  const Case cases[] = {
      {R"({"detail":"  as is "})", "  as is "},
      {R"({"detail":[{"loc":["body","email"],"msg":"field required"}]})", "body.email: field required"},
      {R"({"detail":[{"loc":["query",0],"msg":"x"},"y"]})", "query.0: x; y"},
      {R"({"detail":[{"loc":[],"msg":"m"}]})", "m"},
      {R"({"detail":[{"loc":["a",1.5,"b"],"msg":"m"}]})", "a.b: m"},
      {R"({"detail":[1,2]})", "[1,2]"},
      {R"({"detail":{"k":1}})", R"({"k":1})"},
      {R"({"detail":null})", "null"},
      {R"({"detail":[]})", "[]"},
      {R"({})", "unknown error"},
      {R"([{"detail":"x"}])", "unknown error"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_error_detail(json::parse(c.body)), c.detail) << c.body;
}

TEST(AuthFailureTest, InternalFaultsFollowTheErrorVariant) {
  struct Case {
    OrvaneError error;
    const char* code;
  };
  // A time-out is recognised both as its own kind of error and as an I/O error with the timed_out
  // code; other I/O errors end up with the validation error.
  const Case cases[] = {
      {OrvaneError::write_actor_closed(), "OVX-STORAGE-4103"},
      {OrvaneError::storage(5, "busy"), "OVX-STORAGE-4103"},
      {OrvaneError::timeout("t"), "OVX-NET-2002"},
      {OrvaneError::io(std::make_error_code(std::errc::timed_out)), "OVX-NET-2002"},
      {OrvaneError::io(std::make_error_code(std::errc::permission_denied)), "OVX-CLOUD-2102"},
      {OrvaneError::validation("settings_revision_conflict"), "OVX-CLOUD-2102"},
  };
  for (const auto& c : cases) EXPECT_EQ(as_str(login_response_fault(c.error, "auth.x.persist").code()), c.code);
  // The same validation error gave OVX-CLOUD-2102 above, so the code depends on which function
  // makes the fault, not on the error alone.
  EXPECT_EQ(as_str(storage_write_fault(OrvaneError::validation("settings_revision_conflict"), "op").code()),
            "OVX-STORAGE-4103");
}

}  // namespace

// The sign-in state: claim reading, storing sign-in and refresh answers, and
// check_auth_status through the dispatcher.
#include <gtest/gtest.h>

#include "auth/session_state.hpp"
#include "commands/auth_test_support.hpp"
#include "auth/base64url.hpp"

namespace {

using orvane::auth::auth_result_from_response;
using orvane::auth::extract_exp;
using orvane::auth::extract_string_claim;
using orvane::auth::login_session_expires_at;
using orvane::auth::now_unix_seconds;
using orvane::auth::persist_tokens;
using orvane::auth::remembered_session_expires_at;
using orvane::fakes::FakeCloud;
using nlohmann::json;

// Builds a token from raw payload text, so a number can be written exactly as "1.0" and broken
// JSON can be passed in. The parts around it are mere fillers, since only the middle part is read
// for claims.
std::string with_payload(std::string_view payload) {
  return "h." + orvane::auth::base64url_encode(std::span(reinterpret_cast<const unsigned char*>(payload.data()),
                                                         payload.size())) +
         ".s";
}

TEST(AuthClaimsTest, ReadsOnlyIntegerExpFromAStrictThreePartToken) {
  struct Case {
    std::string token;
    std::optional<std::int64_t> exp;
  };
  std::string padded = with_payload(R"({"exp":1})");
  // The number has to be written as an integer, so 1.0 is refused like 1.5, and
  // 9223372036854775808 is one more than a signed 64-bit value can hold. Negative values pass. The
  // token must have exactly three parts, and a middle part with "=" padding is refused.
  const Case cases[] = {
      {with_payload(R"({"exp":1700000000})"), 1700000000},
      {with_payload(R"({"exp":-5})"), -5},
      {with_payload(R"({"exp":1.0})"), std::nullopt},
      {with_payload(R"({"exp":1.5})"), std::nullopt},
      {with_payload(R"({"exp":"1"})"), std::nullopt},
      {with_payload(R"({"exp":9223372036854775808})"), std::nullopt},
      {with_payload(R"([1])"), std::nullopt},
      {with_payload("not json"), std::nullopt},
      {with_payload(R"({"exp":1})") + ".extra", std::nullopt},
      {"h.eyJleHAiOjF9=.s", std::nullopt},
      {"only.two", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_exp(c.token), c.exp) << c.token;
  // An empty claim counts as present and a number as absent. Whether an empty value is acceptable
  // is left to the caller.
  EXPECT_EQ(extract_string_claim(with_payload(R"({"sub":""})"), "sub"), "");
  EXPECT_EQ(extract_string_claim(with_payload(R"({"sub":7})"), "sub"), std::nullopt);
}

TEST(AuthClaimsTest, SessionEndsAreWholeSecondsAhead) {
  // The clock may tick during the calls, so the ends are held between two readings. A login lasts
  // 43200 seconds, or 12 hours, and a remembered one 604800 seconds, or 7 days.
  auto before = now_unix_seconds();
  auto short_end = login_session_expires_at(false), long_end = login_session_expires_at(true);
  auto remembered = remembered_session_expires_at();
  auto after = now_unix_seconds();
  EXPECT_GE(short_end, before + 43200);
  EXPECT_LE(short_end, after + 43200);
  EXPECT_GE(long_end, before + 604800);
  EXPECT_LE(remembered, after + 604800);
}

class AuthStateTest : public orvane::testing::AuthTest {};

TEST_F(AuthStateTest, ASignInAnswerIsStoredWhole) {
  std::int64_t exp = now_unix_seconds() + 3600;
  json answer = FakeCloud::token_answer("u-9", "new@example.test", exp, "r-9");
  answer["user"]["display_name"] = "  Ada  Lovelace ";
  answer["user"]["display_name_confirmed_at"] = "2026-01-02T03:04:05Z";
  // The third argument is the session end and is stored as given; 1234 is long past, and storing
  // does not object.
  ASSERT_TRUE(run(persist_tokens(*cfg, answer, 1234)).has_value());
  auto s = settings();
  EXPECT_EQ(s.refresh_token, "r-9");
  EXPECT_EQ(s.access_token_expires_at, exp);
  EXPECT_EQ(s.auth_session_expires_at, 1234);
  EXPECT_EQ(s.user_id, "u-9");
  EXPECT_EQ(s.user_email, "new@example.test");
  // Only the ends are trimmed here and the two inner blanks stay, whereas reading the profile
  // stores a name with its inner blanks collapsed.
  EXPECT_EQ(s.display_name, "Ada  Lovelace");
  EXPECT_EQ(s.display_name_confirmed_at, "2026-01-02T03:04:05Z");
  // The tokens went to the credential store, not into the stored text.
  auto text = stored_settings_text();
  EXPECT_EQ(text.find("r-9"), std::string::npos);
  EXPECT_EQ(text.find(answer["tokens"]["access_token"].get<std::string>()), std::string::npos);
}

TEST_F(AuthStateTest, RefusedAnswersLeaveTheStoredStateAsItWas) {
  // There has to be a sign-in beforehand, so that a partial write by one of the refused answers
  // would show up in the comparison at the end.
  signed_in(now_unix_seconds() + 100);
  auto before = settings();
  auto token = [](json payload) { return FakeCloud::jwt(payload); };
  struct Case {
    json answer;
    // A value marks a sign-in and none marks a refresh. Only the refresh case is held to the user
    // who is already signed in.
    std::optional<std::int64_t> session_end;
    std::string message;
  };
  // These answers have their tokens at the top level, which storing accepts. The numeric user id
  // comes with no "sub" claim, so no id is left. The empty user id is refused although the token
  // has "sub" set to "u", so an empty id does not fall back to the claim. The last token names a
  // user other than the stored "user-1".
  const Case cases[] = {
      {json{{"refresh_token", "r"}}, 1, "响应缺少 access_token"},
      {json{{"access_token", token({{"exp", 5}, {"sub", "u"}})}}, 1, "响应缺少 refresh_token"},
      {json{{"access_token", with_payload(R"({"exp":1.0,"sub":"u"})")}, {"refresh_token", "r"}}, 1,
       "无法解析 access_token exp 字段"},
      {json{{"access_token", token({{"exp", 5}})}, {"refresh_token", "r"}, {"user", {{"id", 7}}}}, 1,
       "登录响应缺少用户 ID，已拒绝写入本地登录状态"},
      {json{{"access_token", token({{"exp", 5}, {"sub", "u"}})}, {"refresh_token", "r"}, {"user", {{"id", ""}}}}, 1,
       "登录响应缺少用户 ID，已拒绝写入本地登录状态"},
      {json{{"access_token", token({{"exp", 5}, {"sub", "someone-else"}})}, {"refresh_token", "r"}}, std::nullopt,
       "刷新后的用户 ID 与当前登录用户不一致"},
  };
  for (const auto& c : cases) {
    auto stored = run(persist_tokens(*cfg, c.answer, c.session_end));
    ASSERT_FALSE(stored.has_value()) << c.message;
    EXPECT_EQ(stored.error().kind(), orvane::OrvaneError::Kind::CloudApi);
    EXPECT_EQ(stored.error().detail(), c.message);
  }
  // The whole record is compared once after the loop, because a write made by an earlier case
  // would still be there.
  EXPECT_EQ(settings(), before);
}

TEST_F(AuthStateTest, ARefreshKeepsTheSessionEndAndTheStoredNameUnlessBothAreSent) {
  signed_in(now_unix_seconds() + 100);
  edit([](auto& s) {
    s.display_name = "Kept";
    s.display_name_confirmed_at = "t0";
  });
  auto before = settings();
  // Neither the token nor the user object names a user. A sign-in would be refused for that, but a
  // refresh keeps the stored id and e-mail. The confirmation time is blank and counts as missing,
  // so the new name is not taken either.
  json answer = {{"access_token", FakeCloud::jwt({{"exp", 999}})},
                 {"refresh_token", "r-2"},
                 {"user", {{"display_name", "New"}, {"display_name_confirmed_at", "   "}}}};
  // Passing no session end makes this a refresh, which renews the tokens without prolonging the
  // session.
  ASSERT_TRUE(run(persist_tokens(*cfg, answer, std::nullopt)).has_value());
  auto s = settings();
  EXPECT_EQ(s.refresh_token, "r-2");
  EXPECT_EQ(s.access_token_expires_at, 999);
  EXPECT_EQ(s.auth_session_expires_at, before.auth_session_expires_at);
  EXPECT_EQ(s.user_id, "user-1");
  EXPECT_EQ(s.user_email, "user@example.test");
  EXPECT_EQ(s.display_name, "Kept");
}

TEST_F(AuthStateTest, AuthResultReadsOnlyTheNestedToken) {
  // Storing accepts tokens at the top level, but this reader looks only under "tokens". It does
  // not fail on the difference: it gives an expiry of 0, an empty user id and the status
  // "needs_display_name".
  json top_level = {{"access_token", FakeCloud::jwt({{"exp", 50}, {"sub", "s"}})}, {"refresh_token", "r"}};
  auto r = auth_result_from_response(top_level);
  EXPECT_EQ(r.access_token_expires_at, 0);
  EXPECT_EQ(r.user_id, "");
  EXPECT_EQ(r.profile_status, "needs_display_name");

  json nested = FakeCloud::token_answer("u", "e@x", 77);
  // With the id gone, the user has to come from the token's claim.
  nested["user"].erase("id");
  nested["user"]["display_name_suggestion"] = "  Sug ";
  r = auth_result_from_response(nested);
  EXPECT_EQ(r.user_id, "u");  // the "sub" claim
  EXPECT_EQ(r.access_token_expires_at, 77);
  EXPECT_EQ(r.display_name_suggestion, "Sug");
  orvane::ipc::AnswerJson out = r;
  // The keys are gathered in iteration order, so the comparison covers the order of the fields as
  // well as their names.
  std::vector<std::string> keys;
  for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"user_id", "user_email", "access_token_expires_at", "display_name",
                                            "display_name_confirmed_at", "profile_status", "display_name_suggestion",
                                            "session_persisted"}));
}

TEST_F(AuthStateTest, StatusWithAnAccessTokenOnlyAllowsSixtySecondsOfGrace) {
  struct Case {
    std::int64_t expired_ago;
    bool authenticated;
  };
  // At 30 seconds past expiry the user still counts as signed in, and at exactly 60 no longer. A
  // clock tick between the edit and the call cannot upset this, since 31 is still inside the limit
  // and 61 still outside.
  for (auto c : {Case{30, true}, Case{60, false}}) {
    edit([&](auto& s) {
      s.device_token = "t";
      s.refresh_token.reset();
      s.access_token_expires_at = now_unix_seconds() - c.expired_ago;
      s.auth_session_expires_at.reset();
      // Reset in both rounds, because an authenticated status switches the flag on and stores it.
      // Otherwise the second round would start with the value left by the first.
      s.onboarding_completed = false;
    });
    auto answer = call("check_auth_status");
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value["is_authenticated"], c.authenticated) << c.expired_ago;
    EXPECT_EQ(answer.value["onboarding_completed"], c.authenticated);
    EXPECT_EQ(settings().onboarding_completed, c.authenticated);
  }
}

TEST_F(AuthStateTest, StatusEndsASessionWhoseEndHasCome) {
  signed_in(now_unix_seconds() + 3600);
  edit([](auto& s) {
    // Five seconds leave room for the call to finish while the session is still open.
    s.auth_session_expires_at = now_unix_seconds() + 5;
    s.display_name = "N";
    s.display_name_confirmed_at = "t";
  });
  auto answer = call("check_auth_status");
  ASSERT_TRUE(answer.ok);
  EXPECT_TRUE(answer.value["is_authenticated"].get<bool>());
  EXPECT_EQ(answer.value["profile_status"], "complete");
  EXPECT_EQ(answer.value.begin().key(), "is_authenticated");

  // An end equal to the current second already counts as reached. The access token is good for
  // another hour, so it is the session end alone that signs the user out.
  edit([](auto& s) { s.auth_session_expires_at = now_unix_seconds(); });
  answer = call("check_auth_status");
  ASSERT_TRUE(answer.ok);
  EXPECT_FALSE(answer.value["is_authenticated"].get<bool>());
  EXPECT_TRUE(answer.value["user_id"].is_null());
  EXPECT_EQ(answer.value["profile_status"], "needs_display_name");
  auto s = settings();
  // Reading the status has a side effect here: it wipes the ended session from the settings,
  // cached name included.
  EXPECT_FALSE(s.device_token || s.refresh_token || s.user_id || s.display_name || s.auth_session_expires_at);
}

TEST_F(AuthStateTest, AFailedClearIsAStorageFault) {
  edit([](auto& s) {
    s.device_token = "t";
    // An end of 1 is long past, so the status call has to clear the session. Writes are refused
    // after this edit, which itself needs to be stored.
    s.auth_session_expires_at = 1;
  });
  refuse_settings_writes();
  auto answer = call("check_auth_status");
  // The command reports the fault instead of answering "signed out", because the token is still in
  // the settings.
  EXPECT_EQ(fault_code(answer), "OVX-STORAGE-4103");
  EXPECT_EQ(events->last_fault()["operation"], "auth.status.clearExpired");
  EXPECT_EQ(settings().device_token, "t");
}

}  // namespace

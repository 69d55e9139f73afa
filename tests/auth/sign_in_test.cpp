// E-mail, code and phone sign-in, registration, reset and sign-out through
// the dispatcher against the fake cloud.
#include <gtest/gtest.h>

#include "auth/sign_in.hpp"
#include "commands/auth_test_support.hpp"

namespace {

using namespace orvane::auth;
using orvane::fakes::FakeCloud;
using orvane::ipc::Json;
using nlohmann::json;

// Runs the sign-in commands against a fake cloud and checks three things: the body that was sent,
// the answer or fault given to the caller, and the state left in the settings. A reply is
// registered before the command that needs it. Replies for one route are used in order and the
// last one stays in place, so a single registration can serve several calls.
class AuthSignInTest : public orvane::testing::AuthTest {
 protected:
  // Returns the i-th body sent to a route, counting from 0. It uses EXPECT because a gtest ASSERT
  // cannot be used in a function that returns a value. When the request is missing it notes the
  // failure and returns null instead of indexing past the end.
  json body_of(std::string_view method, std::string_view path, std::size_t i = 0) {
    auto sent = cloud.requests(method, path);
    EXPECT_GT(sent.size(), i) << path;
    return sent.size() > i ? json::parse(sent[i].body) : json();
  }
  // gtest creates a new fixture object for each test, so this hour starts afresh every time.
  std::int64_t exp = now_unix_seconds() + 3600;
};

TEST_F(AuthSignInTest, LoginSendsExactlyTheThreeFieldsAndStoresTheSession) {
  cloud.on_json("POST", "/auth/login", 200, FakeCloud::token_answer("u-1", "a@b.test", exp));
  auto before = now_unix_seconds();
  auto answer = call("auth_login", Json{{"req", {{"email", " A@B.test "}, {"password", "p w"}}}});
  ASSERT_TRUE(answer.ok) << answer.value;
  // The address goes out as typed, with its blanks and capitals. A missing device name gets the
  // default, and remember_session is not sent, as it only decides how long the local session
  // lasts.
  EXPECT_EQ(cloud.requests("POST", "/auth/login")[0].body,
            R"({"device_name":"Orvane desktop","email":" A@B.test ","password":"p w"})");
  EXPECT_EQ(answer.value["user_id"], "u-1");
  EXPECT_EQ(answer.value["access_token_expires_at"], exp);
  EXPECT_EQ(answer.value["profile_status"], "needs_display_name");
  auto s = settings();
  // Leaving remember_session out means remembering, so the end is at least 604800 seconds, or 7
  // days, ahead. With false it is at most 43200 seconds, or 12 hours.
  EXPECT_GE(*s.auth_session_expires_at, before + 604800);

  answer = call("auth_login", Json{{"req", {{"email", "e"}, {"password", "p"}, {"device_name", "Mine"},
                                            {"remember_session", false}}}});
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(body_of("POST", "/auth/login", 1)["device_name"], "Mine");
  // The clock is read after the call, so a tick during the call can only raise the limit, never
  // break it.
  EXPECT_LE(*settings().auth_session_expires_at, now_unix_seconds() + 43200);
}

TEST_F(AuthSignInTest, ASignInWhoseTokensCannotBeStoredSaysSo) {
  // The third round shows that a failure does not stick: once the credential store accepts writes
  // again, session_persisted is true again.
  for (bool store_fails : {false, true, false}) {
    SCOPED_TRACE(store_fails);
    credentials->fail_set = store_fails;
    cloud.on_json("POST", "/auth/login", 200, FakeCloud::token_answer("u-1", "a@b.test", exp));
    auto answer = call("auth_login", Json{{"req", {{"email", "a@b.test"}, {"password", "p"}}}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value["session_persisted"], !store_fails);
    EXPECT_TRUE(settings().device_token.has_value());  // usable for this run either way
  }
}

TEST_F(AuthSignInTest, ArgumentRecordsAreReadStrictly) {
  struct Case {
    Json args;
    const char* message;
  };
  // An array has to hold the full four elements, so a missing tail is not filled in, whereas an
  // object may leave out the last two fields.
  const Case cases[] = {
      {Json::object(), "command auth_login missing required key req"},
      {Json{{"req", {{"email", "e"}}}}, "missing field `password`"},
      {Json{{"req", {{"email", 1}, {"password", "p"}}}},
       "invalid type: integer `1`, expected a string"},
      {Json{{"req", Json::array({"e", "p"})}},
       "invalid length 2, expected struct LoginRequest with 4 elements"},
      {Json{{"req", "x"}},
       "invalid type: string \"x\", expected struct LoginRequest"},
  };
  for (const auto& c : cases) {
    auto answer = call("auth_login", c.args);
    EXPECT_EQ(argument_refusal(answer), c.message);
  }
  // The arguments are read before anything is sent, so a refusal never reaches the cloud.
  EXPECT_TRUE(cloud.requests().empty());
  // The array form, in field order.
  cloud.on_json("POST", "/auth/login", 200, FakeCloud::token_answer("u", "e", exp));
  // The null in third place leaves the device name unset, and the last element is
  // remember_session.
  EXPECT_TRUE(call("auth_login", Json{{"req", Json::array({"e", "p", nullptr, true})}}).ok);
}

TEST_F(AuthSignInTest, RefusedSignInsGiveTheirFaults) {
  // An earlier sign-in is needed here to tell a refusal that keeps it from one that clears it.
  signed_in(exp);
  cloud.on_json("POST", "/auth/login", 400, {{"detail", "invalid_email_or_password"}});
  auto answer = call("auth_login", Json{{"req", {{"email", "e"}, {"password", "p"}}}});
  EXPECT_EQ(fault_code(answer), "OVX-AUTH-1008");
  EXPECT_EQ(events->last_fault()["operation"], "auth.login");
  EXPECT_TRUE(settings().device_token.has_value());

  // The cloud accepts the sign-in, but "a.b" has two parts instead of three and its expiry cannot
  // be read. The failure therefore belongs to the storing step, as the ".persist" operation shows,
  // and the earlier user stays signed in.
  cloud.on_json("POST", "/auth/phone/login", 200, json{{"tokens", {{"access_token", "a.b"}, {"refresh_token", "r"}}}});
  answer = call("auth_phone_login", Json{{"req", {{"phone", "+86"}, {"otp_code", "1"}, {"challenge_token", "c"}}}});
  EXPECT_EQ(fault_code(answer), "OVX-CLOUD-2102");
  EXPECT_EQ(events->last_fault()["operation"], "auth.phone.login.persist");
  EXPECT_EQ(settings().user_id, "user-1");

  // The earlier 400 left the sign-in in place. This 401 has a JSON body and answers a sign-in
  // request, so it clears the sign-in even though registering was a separate act.
  cloud.on_json("POST", "/auth/register", 401, {{"detail", "x"}});
  answer = call("auth_register", Json{{"req", {{"email", "e"}, {"password", "p"}, {"phone", "1"}, {"otp_code", "2"},
                                               {"challenge_token", "c"}}}});
  EXPECT_EQ(fault_code(answer), "OVX-AUTH-1008");
  EXPECT_FALSE(settings().device_token.has_value());  // the 401 cleared the sign-in
  EXPECT_EQ(body_of("POST", "/auth/register"),
            (json{{"email", "e"}, {"password", "p"}, {"phone", "1"}, {"otp_code", "2"}, {"challenge_token", "c"},
                  {"device_name", "Orvane desktop"}}));
}

TEST_F(AuthSignInTest, PhoneUrlsLoseTrailingSlashesAndEmailUrlsDoNot) {
  // The base now ends in "/". The phone command trims it and asks for "/auth/phone/login", while
  // the e-mail command appends its path as it is and asks for "//auth/login". Both paths are
  // registered, so changing either join would make its call fail.
  edit([&](auto& s) { s.orvane_proxy_url = cloud.base_url() + "/"; });
  cloud.on_json("POST", "/auth/phone/login", 200, FakeCloud::token_answer("u", "e", exp));
  cloud.on_json("POST", "//auth/login", 200, FakeCloud::token_answer("u", "e", exp));
  EXPECT_TRUE(call("auth_phone_login", Json{{"req", {{"phone", "p"}, {"otp_code", "1"}, {"challenge_token", "c"}}}}).ok);
  // The caller's otp_code goes out as "code" here, while registration sends it under its own name.
  EXPECT_EQ(body_of("POST", "/auth/phone/login"),
            (json{{"phone", "p"}, {"code", "1"}, {"challenge_token", "c"}, {"client", "desktop"}}));
  EXPECT_TRUE(call("auth_login", Json{{"req", {{"email", "e"}, {"password", "p"}}}}).ok);
  EXPECT_EQ(cloud.requests("POST", "//auth/login").size(), 1u);
  // More than one trailing slash is trimmed.
  EXPECT_EQ(build_phone_send_code_url("https://x//"), "https://x/auth/phone/send-code");
}

TEST_F(AuthSignInTest, CodeSendingReadsChallengeAndExpiry) {
  struct Case {
    json answer;
    std::optional<std::int64_t> expires_in;  // none: a fault
  };
  // An integer expires_in is passed on unchanged, even -5. A fraction, a string or a missing value
  // gives 300. The challenge token has no such default: if it is missing or not a string, the
  // answer is refused.
  const Case cases[] = {
      {{{"challenge_token", "c"}, {"expires_in", 60}}, 60},
      {{{"challenge_token", "c"}, {"expires_in", -5}}, -5},
      {{{"challenge_token", "c"}, {"expires_in", 60.5}}, 300},
      {{{"challenge_token", "c"}, {"expires_in", "60"}}, 300},
      {{{"challenge_token", "c"}}, 300},
      {{{"challenge_token", 3}}, std::nullopt},
      {{{"expires_in", 60}}, std::nullopt},
  };
  // The replies are queued in the order of the cases, so the second loop must make exactly one
  // call per case to stay in step.
  for (const auto& c : cases) cloud.on_json("POST", "/auth/phone/send-code", 200, c.answer);
  for (const auto& c : cases) {
    auto answer = call("auth_phone_send_code", Json{{"req", {{"phone", "+8613800000000"}}}});
    if (!c.expires_in) {
      EXPECT_EQ(fault_code(answer), "OVX-CLOUD-2102") << c.answer;
      EXPECT_EQ(events->last_fault()["source_kind"], "responseSchema");
      continue;
    }
    ASSERT_TRUE(answer.ok) << c.answer;
    EXPECT_EQ(answer.value.dump(), R"({"challenge_token":"c","expires_in":)" + std::to_string(*c.expires_in) + "}");
  }
  EXPECT_EQ(body_of("POST", "/auth/phone/send-code"), (json{{"phone", "+8613800000000"}, {"client", "desktop"}}));
}

TEST_F(AuthSignInTest, CodeCheckIsTrueOnlyForOkTrue) {
  struct Case {
    orvane::fakes::Reply reply;
    bool ok;
  };
  // Both the status and the value count: "true" as a string is not enough, and neither is a true
  // value that arrives with a 400.
  const Case cases[] = {{FakeCloud::json(200, {{"ok", true}}), true},
                        {FakeCloud::json(200, {{"ok", "true"}}), false},
                        {FakeCloud::json(400, {{"ok", true}}), false},
                        {FakeCloud::dropped(), false}};
  for (const auto& c : cases) cloud.on("POST", "/auth/verify-otp", c.reply);
  for (const auto& c : cases) {
    auto answer = call("auth_verify_otp", Json{{"req", {{"phone", "p"}, {"otp_code", "1"}, {"challenge_token", "c"}}}});
    // A refusal or a dropped connection is not a fault here. The command still succeeds and
    // answers false.
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, c.ok);
  }
}

TEST_F(AuthSignInTest, EmailCodeVerificationSignsInWhenThePasswordWorks) {
  // The code check fails but the login works, and the command as a whole succeeds. The login
  // result decides, for example when the address was already verified.
  cloud.on_json("POST", "/auth/web/verify-code", 400, {{"detail", "bad code"}});
  cloud.on_json("POST", "/auth/login", 200, FakeCloud::token_answer("u", "e", exp));
  auto req = Json{{"req", {{"email", "e"}, {"password", "p"}, {"code", "123456"}}}};
  auto answer = call("auth_verify_email_code", req);
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(body_of("POST", "/auth/web/verify-code"), (json{{"email", "e"}, {"code", "123456"}, {"return_to", "/chat"}}));

  // A failing login reports the verification's failure: 400 gives 2101, not
  // the login's 408.
  cloud.on_json("POST", "/auth/login", 408, {{"detail", "slow"}});
  answer = call("auth_verify_email_code", req);
  EXPECT_EQ(fault_code(answer), "OVX-CLOUD-2101");
  EXPECT_EQ(events->last_fault()["operation"], "auth.emailRegistration.verify");
}

TEST_F(AuthSignInTest, MessageOnlyCommandsFallBackToTheirDefaultDetail) {
  // A detail that is not a string is replaced by the command's default, while a string is passed
  // on as it is.
  cloud.on_json("POST", "/auth/register", 200, {{"detail", 3}});
  cloud.on_json("POST", "/auth/password/reset/request", 200, {{"detail", "sent!"}});
  auto answer = call("auth_start_email_registration", Json{{"req", {{"email", "e"}, {"password", "p"}}}});
  EXPECT_EQ(answer.value.dump(), R"({"detail":"verification_email_sent"})");
  answer = call("auth_request_password_reset", Json{{"req", {{"email", "e"}}}});
  EXPECT_EQ(answer.value.dump(), R"({"detail":"sent!"})");
  // Starting a registration must not sign the user in, even though its answer was a 200.
  EXPECT_FALSE(settings().device_token.has_value());
}

TEST_F(AuthSignInTest, LogoutTellsTheCloudAndWaitsForAHangingOneOnlyUntilItsLimit) {
  // The command's own limit is 10 s; the hanging cloud below meets a limit of 200 ms.
  EXPECT_EQ(kLogoutTimeout, std::chrono::seconds(10));
  struct Case {
    const char* name;
    orvane::fakes::Reply reply;
    bool through_the_command;
  };
  // The command always uses its own limit, so the hanging case calls auth_logout directly with 200
  // ms to keep the test short.
  const Case cases[] = {
      {"answering cloud", FakeCloud::raw(204, ""), true},
      {"hanging cloud", FakeCloud::hang(std::chrono::seconds(60)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own cloud, so the count of logout requests starts at zero and the hanging
    // reply cannot affect the other case.
    FakeCloud own{harness.runtime().executor()};
    edit([&](auto& s) { s.orvane_proxy_url = own.base_url(); });
    // The round before ended signed out, so each round has to sign in again.
    signed_in(exp);
    // Copied before the logout, which removes it from the settings.
    std::string token = *settings().device_token;
    own.on("POST", "/auth/logout", c.reply);
    auto start = std::chrono::steady_clock::now();
    if (c.through_the_command) {
      auto answer = call("auth_logout");
      ASSERT_TRUE(answer.ok) << answer.value;
      EXPECT_TRUE(answer.value.is_null());
    } else {
      ASSERT_TRUE(run(auth_logout(*cfg, reporter.get(), std::chrono::milliseconds(200))).has_value());
      // Five seconds is far more than the 200 ms limit, which leaves room for a slow machine, yet
      // well below both the 60 seconds of the hang and the 10 seconds of the default limit.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "ended by its limit";
    }
    auto sent = own.requests("POST", "/auth/logout");
    // The hanging cloud did receive the request: the limit cuts short the wait for the answer, not
    // the sending.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + token);
    EXPECT_TRUE(sent[0].body.empty());
    // The local state is cleared in both rounds, so an unresponsive cloud cannot keep the user
    // signed in on this machine.
    auto s = settings();
    EXPECT_FALSE(s.device_token || s.refresh_token || s.user_id || s.access_token_expires_at ||
                 s.auth_session_expires_at);
  }
}

TEST_F(AuthSignInTest, TokensNeverReachTheStoredTextEvenWhenTheCredentialStoreRefusesThem) {
  // With the credential store refusing, the tokens are kept in the settings held in memory, where
  // settings() still finds them. The stored text must not serve as the fallback, so it is searched
  // for both tokens.
  credentials->fail_set = true;
  auto answer_body = FakeCloud::token_answer("u", "e", exp, "refresh-secret");
  cloud.on_json("POST", "/auth/login", 200, answer_body);
  ASSERT_TRUE(call("auth_login", Json{{"req", {{"email", "e"}, {"password", "p"}}}}).ok);
  EXPECT_EQ(settings().refresh_token, "refresh-secret");
  auto text = stored_settings_text();
  EXPECT_EQ(text.find("refresh-secret"), std::string::npos) << text;
  EXPECT_EQ(text.find(answer_body["tokens"]["access_token"].get<std::string>()), std::string::npos);
}

TEST_F(AuthSignInTest, LogoutWithoutATokenSendsNothing) {
  // The test does not sign in, so there is no token to report to the cloud. The local clear has to
  // run all the same, or this leftover address would remain.
  edit([](auto& s) { s.user_email = "left@over"; });
  ASSERT_TRUE(call("auth_logout").ok);
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_FALSE(settings().user_email.has_value());
}

TEST(QueryComponentTest, EncodesUnreservedOnlyAndDecodesLeniently) {
  // A space becomes "%20" and not "+", and a real plus is escaped, so the result reads the same to
  // a decoder that turns "+" into a space.
  EXPECT_EQ(encode_query_component("a b+c/d"), "a%20b%2Bc%2Fd");
  // Escaping works on the UTF-8 bytes, so this one character gives two escapes.
  EXPECT_EQ(encode_query_component("é"), "%C3%A9");
  EXPECT_EQ(encode_query_component("-._~"), "-._~");
  EXPECT_EQ(encode_query_component(""), "");
  struct Case {
    const char* in;
    const char* out;
  };
  // Broken escapes stay as they are: "%4" is cut short and "%zz" is not hexadecimal. In "%+4" the
  // percent sign stays and the plus still becomes a space. "%2B" gives a plus that is not turned
  // into a space afterwards. The byte FF is not valid UTF-8 and comes out as the replacement
  // character U+FFFD, the three bytes EF BF BD.
  for (auto c : {Case{"a+b", "a b"}, Case{"%41%62", "Ab"}, Case{"%c3%a9", "é"}, Case{"%4", "%4"}, Case{"%zz", "%zz"},
                 Case{"x%", "x%"}, Case{"%+4", "% 4"}, Case{"%FF", "\xEF\xBF\xBD"}, Case{"%2B", "+"}})
    EXPECT_EQ(decode_query_component(c.in), c.out) << c.in;
}

}  // namespace

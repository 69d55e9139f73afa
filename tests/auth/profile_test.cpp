// Profile, onboarding and referral commands through the dispatcher, and the
// display-name rules.
#include <gtest/gtest.h>

#include "auth/profile.hpp"
#include "commands/auth_test_support.hpp"
#include "support/text.hpp"

using orvane::testing::repeated;

namespace {

using namespace orvane::auth;
using orvane::fakes::FakeCloud;
using orvane::ipc::Json;
using nlohmann::json;

// Builds the body of a /me answer. name and confirmed are json values, so passing nullptr sends a
// JSON null for the field. The "extra" key is there to be dropped: the expected answers below are
// compared as whole text and do not contain it.
json profile(std::string status, json name = "Ada", json confirmed = "2026-01-01T00:00:00Z") {
  return {{"id", "user-1"},
          {"email", "user@example.test"},
          {"display_name", name},
          {"display_name_confirmed_at", confirmed},
          {"profile_status", status},
          {"extra", 1}};
}

// Blanks at the ends are trimmed and inner runs collapse to one space, with the wide blank U+3000
// counted as a blank. A tab, a line break, U+2028 or U+0085 refuses the whole name instead of
// being folded into a space. Length counts characters, not bytes: 40 three-byte characters are 120
// bytes and pass, 41 are refused.
TEST(DisplayNameTest, NormalisesWhiteSpaceAndRefusesControlsAndLength) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"  Ada   Lovelace ", "Ada Lovelace"},
      {"Ada\u3000Lovelace", "Ada Lovelace"},
      {"Ada\tLovelace", std::nullopt},
      {"Ada\nLovelace", std::nullopt},
      {"Ada\u2028Lovelace", std::nullopt},
      {"Ada\u0085", std::nullopt},
      {"   ", std::nullopt},
      {repeated("名", 40), repeated("名", 40)},
      {repeated("名", 41), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_local_display_name(c.in), c.out) << c.in;
}

class AuthProfileTest : public orvane::testing::AuthTest {
 protected:
  // The tests start signed in, with an access token good for another hour. A test that needs the
  // token missing resets it itself.
  void SetUp() override {
    AuthTest::SetUp();
    signed_in(now_unix_seconds() + 3600);
  }
};

TEST_F(AuthProfileTest, ReadingACompleteProfileCachesTheNormalisedName) {
  cloud.on_json("GET", "/me", 200, profile("complete", " Ada  L ", " t1 "));
  // The reply is registered for "/me", so the request arriving there shows that this command drops
  // the trailing slash of the base. If it were kept, the path would be "//me", as it is for
  // referrals below.
  edit([&](auto& s) { s.orvane_proxy_url = cloud.base_url() + "/"; });
  auto answer = call("auth_get_profile");
  ASSERT_TRUE(answer.ok) << answer.value;
  // The caller gets the cloud's own text, double blanks included, while the cache below holds the
  // tidied form. Comparing the dumped text also pins the field order, the null for an absent
  // display_name_updated_at and the loss of "extra".
  EXPECT_EQ(answer.value.dump(),
            R"({"id":"user-1","email":"user@example.test","display_name":" Ada  L ","display_name_confirmed_at":" t1 ","display_name_updated_at":null,"profile_status":"complete"})");
  EXPECT_EQ(settings().display_name, "Ada L");
  EXPECT_EQ(settings().display_name_confirmed_at, "t1");
  EXPECT_EQ(cloud.requests("GET", "/me").at(0).header("Authorization"), "Bearer " + *settings().device_token);

  // A null name in a later answer must empty the cache, or the unreachable-cloud path would go on
  // offering a name the cloud no longer has.
  cloud.on_json("GET", "/me", 200, profile("needs_display_name", nullptr, nullptr));
  answer = call("auth_get_profile");
  ASSERT_TRUE(answer.ok);
  EXPECT_FALSE(settings().display_name.has_value());
}

TEST_F(AuthProfileTest, AnUnreachableCloudFallsBackToTheCachedNameOnly) {
  // Nothing is expected to listen on port 1 of the loopback address, so the connection itself
  // fails. No name has been cached yet, so there is nothing to fall back on and the network fault
  // comes through.
  edit([](auto& s) { s.orvane_proxy_url = "http://127.0.0.1:1"; });
  auto answer = call("auth_get_profile");
  EXPECT_EQ(fault_code(answer), "OVX-NET-2001");

  // With a cached name the answer is put together from the settings: " Ada " is trimmed, the
  // missing e-mail becomes an empty string and the status is "complete".
  edit([](auto& s) {
    s.display_name = " Ada ";
    s.display_name_confirmed_at = "t0";
    s.user_email.reset();
  });
  answer = call("auth_get_profile");
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value.dump(),
            R"({"id":"user-1","email":"","display_name":"Ada","display_name_confirmed_at":"t0","display_name_updated_at":null,"profile_status":"complete"})");

  // The cached name from the previous step is still stored here, so the fault cannot be put down
  // to an empty cache.
  edit([&](auto& s) { s.orvane_proxy_url = cloud.base_url(); });
  cloud.on_json("GET", "/me", 503, {{"detail", "down"}});
  EXPECT_EQ(fault_code(call("auth_get_profile")), "OVX-CLOUD-2101");  // an HTTP error never uses the cache
}

TEST_F(AuthProfileTest, ProfileFaults) {
  struct Case {
    orvane::fakes::Reply reply;
    const char* code;
    const char* source_kind;
  };
  // The last case parses as a profile but contradicts itself: it is "complete" without a
  // confirmation time. It shares the code of the broken record before it, so only source_kind
  // tells the two apart.
  const Case cases[] = {
      {FakeCloud::json(401, {{"detail", "x"}}), "OVX-AUTH-1006", "httpStatus"},
      {FakeCloud::json(200, {{"id", "u"}}), "OVX-CLOUD-2102", "responseSchema"},
      {FakeCloud::json(200, profile("complete", "Ada", nullptr)), "OVX-CLOUD-2102", "confirmedProfileSchema"},
  };
  edit([](auto& s) {
    s.display_name = "Kept";
    s.display_name_confirmed_at = "t0";
  });
  // Replies registered for one route are handed out in order, so the three are queued first and
  // the loop below takes one per call.
  for (const auto& c : cases) cloud.on("GET", "/me", c.reply);
  for (const auto& c : cases) {
    auto answer = call("auth_get_profile");
    EXPECT_EQ(fault_code(answer), c.code);
    EXPECT_EQ(events->last_fault()["source_kind"], c.source_kind);
    // A refused answer must not touch the cached name. The 401 comes first, and the later cases
    // still reach the cloud, so it left the device token alone as well.
    EXPECT_EQ(settings().display_name, "Kept");
  }
  // With no token the command fails on local state, which the source kind "localSession" shows.
  edit([](auto& s) { s.device_token.reset(); });
  EXPECT_EQ(fault_code(call("auth_get_profile")), "OVX-AUTH-1005");
  EXPECT_EQ(events->last_fault()["source_kind"], "localSession");
}

TEST_F(AuthProfileTest, UpdatingSendsTheNormalisedNameAndNeedsAConfirmedAnswer) {
  // The inner tab makes the name invalid, and the name is checked before sending, so the cloud
  // sees no request.
  auto refused = call("auth_update_profile", Json{{"req", {{"display_name", "a\tb"}}}});
  EXPECT_EQ(fault_code(refused), "OVX-CORE-9001");
  EXPECT_TRUE(cloud.requests().empty());

  cloud.on_json("PUT", "/me/profile", 200, profile("complete", "Ada L"));
  auto answer = call("auth_update_profile", Json{{"req", {{"display_name", " Ada   L "}}}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(cloud.requests("PUT", "/me/profile").at(0).body, R"({"display_name":"Ada L"})");
  EXPECT_EQ(settings().display_name, "Ada L");

  // A 200 that carries a name and a time is still refused while the status is not "complete".
  cloud.on_json("PUT", "/me/profile", 200, profile("needs_display_name"));
  EXPECT_EQ(fault_code(call("auth_update_profile", Json{{"req", {{"display_name", "B"}}}})), "OVX-CLOUD-2102");
  EXPECT_EQ(events->last_fault()["source_kind"], "confirmedProfileSchema");
}

TEST_F(AuthProfileTest, OnboardingIsWrittenOnce) {
  edit([](auto& s) { s.onboarding_completed = false; });
  // The revision counts settings writes. It may rise by one over two calls, so the second call has
  // to notice the flag and skip its write.
  auto revision = settings().settings_revision;
  ASSERT_TRUE(call("mark_onboarding_completed").ok);
  ASSERT_TRUE(call("mark_onboarding_completed").ok);
  EXPECT_TRUE(settings().onboarding_completed);
  EXPECT_EQ(settings().settings_revision, revision + 1);
}

TEST_F(AuthProfileTest, ReferralsKeepTheBaseAsStoredAndCheckTheRecord) {
  json overview = {{"code", "C"}, {"link", "L"}, {"status", "active"}, {"extra", true},
                   {"stats", {{"total_invites", 3}, {"successful_invites", 2}, {"pending_invites", 1}, {"paid_invites", 0}}}};
  // This command joins the base and its path unchanged: a base ending in "/" plus "/referrals/me"
  // gives "//referrals/me", the path registered below. Trimming the slash here would miss the
  // fake's route.
  edit([&](auto& s) { s.orvane_proxy_url = cloud.base_url() + "/"; });
  cloud.on_json("GET", "//referrals/me", 200, overview);
  auto answer = call("referrals_get_me");
  ASSERT_TRUE(answer.ok) << answer.value;
  // An absent bound_referral is given as null, and the unknown "extra" is dropped.
  EXPECT_EQ(answer.value.dump(),
            R"({"code":"C","link":"L","status":"active","bound_referral":null,"stats":{"total_invites":3,"successful_invites":2,"pending_invites":1,"paid_invites":0}})");

  // Unlike bound_referral, stats is required. The failure is a plain string, a fixed prefix
  // followed by the parser's text, and not a fault record with a code.
  overview.erase("stats");
  cloud.on_json("GET", "//referrals/me", 200, overview);
  answer = call("referrals_get_me");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "解析邀请信息失败: missing field `stats`");

  // Only the prefix is pinned, since the rest carries the details of the failure.
  cloud.on_json("GET", "//referrals/me", 500, {{"detail", "boom"}});
  answer = call("referrals_get_me");
  EXPECT_TRUE(answer.value.get<std::string>().starts_with("云端服务错误: ")) << answer.value;

  edit([](auto& s) { s.device_token.reset(); });
  EXPECT_EQ(call("referrals_get_me").value, "当前未登录，无法读取邀请信息");
}

}  // namespace

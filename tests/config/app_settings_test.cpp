/*
 * Pins down how the settings record is turned into JSON and back. Most tests start from a minimal
 * object or a fully filled record, change one thing, and check either the value read or the exact
 * error text. Reading is tried both from text and from a parsed value, because some faults, such
 * as repeated keys and trailing data, can be seen only in text. The expected strings fix field
 * names, order and defaults, so a change to the record usually has to be made in several of these
 * tests at once.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <string>
#include <vector>

#include "config/app_settings.hpp"
#include "util/uuid.hpp"

namespace {

using orvane::chat::ChatPermissionMode;
using orvane::config::settings::AppSettings;
using orvane::config::settings::read_json;
using orvane::config::settings::read_json_text;
using orvane::config::settings::write_json;
using orvane::config::settings::write_json_text;
using nlohmann::json;

// The 26 fields in declaration order. The array test builds its input from this list, so a new
// field must be added here at the same position it has in the record.
constexpr const char* kFieldOrder[] = {
    "settings_revision", "install_id", "locale", "currency", "date_format", "number_separator",
    "decimal_separator", "orvane_proxy_url", "device_token", "refresh_token", "access_token_expires_at",
    "auth_session_expires_at", "user_email", "user_id", "display_name", "display_name_confirmed_at",
    "onboarding_completed", "post_signup_onboarding_required", "post_signup_onboarding_completed",
    "onboarding_role", "onboarding_primary_use_case", "onboarding_project_source", "onboarding_first_action",
    "auto_process_on_file_drop", "agent_permission_mode", "max_concurrent_nodes"};

// The seven keys a stored record must carry.
json required_only() {
  // Each value differs from the default for its field, for example "EUR" against "USD" and 3
  // against 16, so a test can tell a value that was read from one that was filled in.
  return json{{"locale", "en-US"},         {"currency", "EUR"},
              {"date_format", "DD.MM.YYYY"}, {"number_separator", "."},
              {"decimal_separator", ","},    {"auto_process_on_file_drop", false},
              {"max_concurrent_nodes", 3u}};
}

// No field keeps its default, so a field forgotten in writing, reading or comparing shows up as a
// difference. The negative expiry and the largest 32-bit count also take the number handling to
// less usual values.
AppSettings every_field_set() {
  AppSettings s;
  s.settings_revision = 41;
  s.install_id = "9b2f0c1e-4d3a-4f6b-8c7d-1e2f3a4b5c6d";
  s.locale = "en-US";
  s.currency = "EUR";
  s.date_format = "DD/MM/YYYY";
  s.number_separator = " ";
  s.decimal_separator = ",";
  s.orvane_proxy_url = "https://api.example.test";
  s.device_token = "access";
  s.refresh_token = "refresh";
  s.access_token_expires_at = -5;
  s.auth_session_expires_at = 1'900'000'000;
  s.user_email = "a@example.test";
  s.user_id = "user-1";
  s.display_name = "显示名";
  s.display_name_confirmed_at = "2026-01-02T03:04:05Z";
  s.onboarding_completed = true;
  s.post_signup_onboarding_required = true;
  s.post_signup_onboarding_completed = true;
  s.onboarding_role = "role";
  s.onboarding_primary_use_case = "use";
  s.onboarding_project_source = "source";
  s.onboarding_first_action = "action";
  s.auto_process_on_file_drop = false;
  s.agent_permission_mode = ChatPermissionMode::Custom;
  s.max_concurrent_nodes = std::numeric_limits<std::uint32_t>::max();
  return s;
}

TEST(AppSettingsTest, DefaultsAreWrittenAsTheFixedCompactText) {
  AppSettings s = AppSettings::defaults();
  EXPECT_TRUE(orvane::util::is_uuid_v4(s.install_id));
  // Two default records get different ids, which is why the id is replaced by a fixed one before
  // the text is compared.
  EXPECT_NE(s.install_id, AppSettings::defaults().install_id);
  s.install_id = "00000000-0000-4000-8000-000000000000";
  // The whole text is compared, so the order of keys, the lack of spaces and the explicit nulls
  // for unset fields are all fixed.
  EXPECT_EQ(write_json_text(s).value(),
            R"({"settings_revision":0,"install_id":"00000000-0000-4000-8000-000000000000","locale":"zh-CN",)"
            R"("currency":"USD","date_format":"YYYY-MM-DD","number_separator":",","decimal_separator":".",)"
            R"("orvane_proxy_url":"https://api.orvanix.com","device_token":null,"refresh_token":null,)"
            R"("access_token_expires_at":null,"auth_session_expires_at":null,"user_email":null,"user_id":null,)"
            R"("display_name":null,"display_name_confirmed_at":null,"onboarding_completed":false,)"
            R"("post_signup_onboarding_required":false,"post_signup_onboarding_completed":false,)"
            R"("onboarding_role":null,"onboarding_primary_use_case":null,"onboarding_project_source":null,)"
            R"("onboarding_first_action":null,"auto_process_on_file_drop":true,"agent_permission_mode":"full_access",)"
            R"("max_concurrent_nodes":16})");
}

TEST(AppSettingsTest, WrittenRecordsReadBackUnchanged) {
  // The list holds one default record for the whole pass, so its random install id is the same on
  // both sides of the comparison.
  for (const AppSettings& s : {AppSettings::defaults(), every_field_set()}) {
    auto text = write_json_text(s);
    ASSERT_TRUE(text.has_value());
    auto from_text = read_json_text(*text);
    ASSERT_TRUE(from_text.has_value()) << from_text.error().detail();
    EXPECT_EQ(*from_text, s);
    // The same text is parsed first and read as a value, so both entry points must give an equal
    // record.
    auto from_value = read_json(json::parse(*text));
    ASSERT_TRUE(from_value.has_value());
    EXPECT_EQ(*from_value, s);
  }
}

TEST(AppSettingsTest, MissingOptionalKeysTakeTheirDefaults) {
  auto s = read_json(required_only());
  ASSERT_TRUE(s.has_value()) << s.error().detail();
  EXPECT_EQ(s->settings_revision, 0u);
  EXPECT_TRUE(orvane::util::is_uuid_v4(s->install_id));
  EXPECT_EQ(s->orvane_proxy_url, "https://api.orvanix.com");
  EXPECT_EQ(s->device_token, std::nullopt);
  EXPECT_EQ(s->refresh_token, std::nullopt);
  EXPECT_EQ(s->user_id, std::nullopt);
  EXPECT_EQ(s->access_token_expires_at, std::nullopt);
  // The three flags are joined with "or", so a single one that defaults to true fails the check.
  EXPECT_FALSE(s->onboarding_completed || s->post_signup_onboarding_required || s->post_signup_onboarding_completed);
  EXPECT_EQ(s->agent_permission_mode, ChatPermissionMode::FullAccess);
  // The required keys keep what was read, not the new record's values.
  EXPECT_EQ(s->locale, "en-US");
  EXPECT_FALSE(s->auto_process_on_file_drop);
  EXPECT_EQ(s->max_concurrent_nodes, 3u);
  // A missing install id is made afresh on every read.
  EXPECT_NE(read_json(required_only())->install_id, s->install_id);
}

TEST(AppSettingsTest, EachRequiredKeyIsNamedWhenMissing) {
  // An empty object lacks seven required keys, yet just one is named: locale, the first of them in
  // declaration order.
  EXPECT_EQ(read_json(json::object()).error().detail(), "missing field `locale`");
  EXPECT_EQ(read_json_text("{}").error().detail(), "missing field `locale`");
  for (const char* key : {"locale", "currency", "date_format", "number_separator", "decimal_separator",
                          "auto_process_on_file_drop", "max_concurrent_nodes"}) {
    // The other six keys stay in place, so the error can only be about the erased one.
    json value = required_only();
    value.erase(key);
    auto s = read_json(value);
    ASSERT_FALSE(s.has_value()) << key;
    EXPECT_EQ(s.error().kind(), orvane::OrvaneError::Kind::Serialization);
    EXPECT_EQ(s.error().detail(), std::string("missing field `") + key + "`");
  }
}

TEST(AppSettingsTest, ValuesMustFitTheirFields) {
  struct Case {
    const char* key;
    json value;
    bool reads;
  };
  // Limits are tried on both sides: 4294967295 fits the 32-bit count and 4294967296 does not, and
  // 9223372036854775808 is one above the largest signed 64-bit value. A fractional form is refused
  // even when whole, as with 1.0. Null is accepted for the optional token but not for plain
  // fields, including those that may be left out, such as install_id. Mode names are
  // case-sensitive.
  const std::vector<Case> cases = {
      {"settings_revision", std::numeric_limits<std::uint64_t>::max(), true},
      {"settings_revision", -1, false},
      {"settings_revision", "1", false},
      {"max_concurrent_nodes", 4294967295u, true},
      {"max_concurrent_nodes", 4294967296u, false},
      {"max_concurrent_nodes", -1, false},
      {"max_concurrent_nodes", 1.5, false},
      {"max_concurrent_nodes", nullptr, false},
      {"access_token_expires_at", std::numeric_limits<std::int64_t>::min(), true},
      {"access_token_expires_at", 9223372036854775808u, false},
      {"access_token_expires_at", 1.0, false},
      {"locale", nullptr, false},
      {"locale", 5, false},
      {"install_id", nullptr, false},
      {"device_token", nullptr, true},
      {"device_token", "", true},
      {"device_token", false, false},
      {"onboarding_completed", nullptr, false},
      {"onboarding_completed", 1, false},
      {"agent_permission_mode", "default", true},
      {"agent_permission_mode", "auto_review", true},
      {"agent_permission_mode", "custom", true},
      {"agent_permission_mode", "Full_Access", false},
      {"agent_permission_mode", nullptr, false},
      {"agent_permission_mode", 0, false},
  };
  for (const auto& c : cases) {
    // Every case starts from a valid object and sets one key, so a refusal comes from that key's
    // value.
    json value = required_only();
    value[c.key] = c.value;
    auto s = read_json(value);
    EXPECT_EQ(s.has_value(), c.reads) << c.key << " = " << c.value.dump();
    if (!c.reads) {
      EXPECT_EQ(s.error().kind(), orvane::OrvaneError::Kind::Serialization);
    }
  }
  json value = required_only();
  value["agent_permission_mode"] = "nope";
  EXPECT_EQ(read_json(value).error().detail(),
            "unknown variant `nope`, expected one of `default`, `auto_review`, `full_access`, `custom`");
}

// An empty token is a value of its own and must not be folded into "no token" here; the credential
// store tests make that step at a later layer.
TEST(AppSettingsTest, TokensAbsentOrNullReadAlikeAndEmptyStaysEmpty) {
  json with_null = required_only();
  with_null["device_token"] = nullptr;
  EXPECT_EQ(read_json(with_null)->device_token, std::nullopt);
  json with_empty = required_only();
  with_empty["device_token"] = "";
  EXPECT_EQ(read_json(with_empty)->device_token, std::optional<std::string>(""));
}

TEST(AppSettingsTest, UnknownKeysAreSkippedAndDroppedOnWrite) {
  json value = required_only();
  value["future_field"] = json{{"nested", {1, 2, json{{"a", nullptr}}}}};
  value["legacy_flag"] = nullptr;
  auto s = read_json(value);
  ASSERT_TRUE(s.has_value()) << s.error().detail();
  auto written = write_json(*s);
  // The written record has all 26 keys although only seven were given, because defaults and nulls
  // are written out too.
  EXPECT_EQ(written.size(), 26u);
  EXPECT_FALSE(written.contains("future_field"));
  // Even a repeated unknown key, or repeats inside an unknown value, are skipped.
  auto text = read_json_text(
      R"({"x":1,"x":{"k":1,"k":2},"locale":"a","currency":"b","date_format":"c","number_separator":"d",)"
      R"("decimal_separator":"e","auto_process_on_file_drop":true,"max_concurrent_nodes":1})");
  EXPECT_TRUE(text.has_value()) << text.error().detail();
}

TEST(AppSettingsTest, TextReadingRefusesRepeatsTrailingDataAndNonRecords) {
  // The braces are left off so that each case can add a field, white space or trailing text around
  // the same valid body.
  const std::string base =
      R"("locale":"a","currency":"b","date_format":"c","number_separator":"d",)"
      R"("decimal_separator":"e","auto_process_on_file_drop":true,"max_concurrent_nodes":1)";
  EXPECT_TRUE(read_json_text(" {" + base + "} \n\t").has_value());
  // A repeated known key is refused even though both values are valid strings; repeats are let
  // through only for unknown keys.
  EXPECT_EQ(read_json_text("{" + base + R"(,"locale":"z"})").error().detail(), "duplicate field `locale`");
  // Keys are taken in their written order: the first bad one is reported.
  EXPECT_EQ(read_json_text(R"({"max_concurrent_nodes":-1,"locale":1})").error().detail(),
            "invalid value: integer `-1`, expected u32");
  // The first two hold a valid record followed by more data, the next three are valid JSON but not
  // objects, and the last is empty text.
  for (std::string bad : {"{" + base + "} x", "{" + base + "}{}", std::string("\"text\""), std::string("7"),
                          std::string("null"), std::string("")}) {
    auto s = read_json_text(bad);
    EXPECT_FALSE(s.has_value()) << bad;
  }
  EXPECT_EQ(read_json(json("text")).error().detail(), R"(invalid type: string "text", expected struct AppSettings)");
}

TEST(AppSettingsTest, ArraysHoldTheValuesInDeclarationOrder) {
  AppSettings s = every_field_set();
  json values = json::array();
  json object = json::parse(write_json_text(s).value());
  // at() throws when a listed name is not in the written record, so a stale name in the list
  // cannot go unnoticed.
  for (const char* key : kFieldOrder) values.push_back(object.at(key));
  auto read = read_json(values);
  ASSERT_TRUE(read.has_value()) << read.error().detail();
  EXPECT_EQ(*read, s);

  // One extra value after the 26 is an error and not ignored, unlike an unknown key in an object.
  json too_long = values;
  too_long.push_back(1);
  EXPECT_EQ(read_json(too_long).error().detail(), "invalid length 27, expected struct AppSettings with 26 elements");
  // The last value is required, so a shorter array never reads.
  json too_short = values;
  too_short.erase(too_short.size() - 1);
  EXPECT_EQ(read_json(too_short).error().detail(), "invalid length 25, expected struct AppSettings with 26 elements");
  // Position 0 is settings_revision, and a string there is refused just as it is in the object
  // form.
  json wrong = values;
  wrong[0] = "0";
  EXPECT_FALSE(read_json(wrong).has_value());
}

TEST(AppSettingsTest, TextThatIsNotUtf8CannotBeWritten) {
  AppSettings s = AppSettings::defaults();
  // The byte c3 opens a two-byte sequence, but 28 is a plain "(" and not a continuation byte, so
  // the text is not valid UTF-8. The writer must return an error for it instead of throwing.
  s.display_name = std::string("\xc3\x28");
  auto text = write_json_text(s);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().kind(), orvane::OrvaneError::Kind::Serialization);
}

}  // namespace

// The IM runtime's request readers: their own text for a value that is not an
// object, the missing and badly typed members, and the platform's names.
#include <gtest/gtest.h>

#include "im_runtime/types.hpp"

namespace orvane::im_runtime::types {
namespace {

using nlohmann::json;

// One row for expect_cases: the JSON handed to the reader and the exact error text it must give.
// What a successful read returns is checked separately after each table.
struct Case {
  json value;
  std::string error;  // empty: read
};

// Works with each reader because it only needs a result holding a value or an error. A refusal
// must have both the Serialization kind and the exact text.
template <typename Read>
void expect_cases(Read read, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto result = read(c.value);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(result) << c.value.dump() << ": " << result.error().detail();
      continue;
    }
    // A wrongly accepted value ends the helper here, since there would be no error to inspect; the
    // remaining rows are then skipped.
    ASSERT_FALSE(result) << c.value.dump();
    EXPECT_EQ(result.error().kind(), OrvaneError::Kind::Serialization) << c.value.dump();
    EXPECT_EQ(result.error().detail(), c.error) << c.value.dump();
  }
}

TEST(ImRequestReadersTest, StorageConsent) {
  // An array is not accepted in place of an object, and 1 does not count as true. Unknown members
  // such as "other" are ignored.
  expect_cases(read_storage_consent, {
                                         {5, "invalid type: expected struct"},
                                         {json::array({true}), "invalid type: expected struct"},
                                         {json::object(), "missing field `rawMessageStorageEnabled`"},
                                         {{{"rawMessageStorageEnabled", 1}}, "invalid type: integer `1`, expected a boolean"},
                                         {{{"rawMessageStorageEnabled", true}, {"retentionDays", "x"}},
                                          "invalid type: string \"x\", expected i64"},
                                         {{{"rawMessageStorageEnabled", true}, {"retentionDays", nullptr}, {"other", 1}}, ""},
                                     });
  auto consent = read_storage_consent({{"rawMessageStorageEnabled", true}, {"retentionDays", 30}});
  ASSERT_TRUE(consent);
  EXPECT_TRUE(consent->raw_message_storage_enabled);
  EXPECT_EQ(consent->retention_days, 30);
  // Leaving retentionDays out is allowed and yields an empty optional.
  EXPECT_FALSE(read_storage_consent({{"rawMessageStorageEnabled", false}})->retention_days);
}

TEST(ImRequestReadersTest, ConnectAndAllowFrom) {
  // The platform may be a plain name or an object whose single key is the name with a null value.
  expect_cases(read_connect_request, {
                                         {"lark", "invalid type: expected struct"},
                                         {json::object(), "missing field `platform`"},
                                         {{{"platform", 1}}, "invalid type: expected enum ImPlatform"},
                                         {{{"platform", "irc"}},
                                          "unknown variant `irc`, expected one of `wechat`, `lark`, `telegram`, `whatsapp`"},
                                         {{{"platform", {{"telegram", nullptr}}}}, ""},
                                     });
  EXPECT_EQ(read_connect_request({{"platform", "lark"}}).value(), ImPlatform::Lark);
  // The platform is read before the user id: {"platform":"x"} lacks userId too, yet the error is
  // about the variant.
  expect_cases(read_set_allow_from_request, {
                                                {nullptr, "invalid type: expected struct"},
                                                {{{"userId", "u"}}, "missing field `platform`"},
                                                {{{"platform", "x"}}, "unknown variant `x`, expected one of `wechat`, `lark`, `telegram`, `whatsapp`"},
                                                {{{"platform", "lark"}}, "missing field `userId`"},
                                                {{{"platform", "lark"}, {"userId", 3}}, "invalid type: integer `3`, expected a string"},
                                                {{{"platform", "whatsapp"}, {"userId", "u"}}, ""},
                                            });
  // The reader accepts all four platform names; limiting which of them can be paired is left to
  // the connect command.
  auto request = read_set_allow_from_request({{"platform", "whatsapp"}, {"userId", "u"}});
  ASSERT_TRUE(request);
  EXPECT_EQ(request->platform, ImPlatform::WhatsApp);
  EXPECT_EQ(request->user_id, "u");
}

}  // namespace
}  // namespace orvane::im_runtime::types

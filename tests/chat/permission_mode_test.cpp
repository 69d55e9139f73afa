// The permission mode's JSON reading: the plain name and the tagged object
// form, exact case, and the reader's errors for everything else.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chat/permission_mode.hpp"

namespace {

using orvane::chat::ChatPermissionMode;
using orvane::chat::read_permission_mode_json;

// Runs a table of JSON texts through the permission mode reader and compares each outcome with an
// expected mode, where an empty optional marks a text that must be refused. The checks after the
// table pin the full error detail for an unknown name and for a number.
TEST(PermissionModeTest, ReadsNameOrTaggedObject) {
  struct Case {
    const char* json;
    std::optional<ChatPermissionMode> mode;
  };
  // A tag counts only with a null value: `{"full_access":null}` reads and `{"full_access":1}` does
  // not. Two tags in one object are refused even when both are null.
  const Case cases[] = {
      {R"("full_access")", ChatPermissionMode::FullAccess},
      {R"({"full_access":null})", ChatPermissionMode::FullAccess},
      {R"("auto_review")", ChatPermissionMode::AutoReview},
      {R"("Full_Access")", std::nullopt},
      {R"({"full_access":1})", std::nullopt},
      {R"({"default":null,"custom":null})", std::nullopt},
      {"null", std::nullopt},
      {"0", std::nullopt},
      {"true", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) {
    auto mode = read_permission_mode_json(c.json);
    // Presence is compared before the values, so an unexpected refusal is reported without
    // dereferencing an empty result.
    EXPECT_EQ(mode.has_value(), c.mode.has_value()) << c.json;
    if (mode && c.mode) {
      EXPECT_EQ(*mode, *c.mode) << c.json;
    }
  }
  auto unknown = read_permission_mode_json(R"("nope")");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().detail(),
            "unknown variant `nope`, expected one of `default`, `auto_review`, `full_access`, `custom`");
  auto number = read_permission_mode_json("0");
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error().detail(), "invalid type: integer `0`, expected enum ChatPermissionMode");
  EXPECT_EQ(orvane::chat::as_str(ChatPermissionMode::FullAccess), "full_access");
}

}  // namespace

/*
 * Checks that NO_COLOR turns console colour off only when it holds readable text: unset, empty and
 * the byte 0xFF, which is not valid UTF-8, leave colour on.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "logging/logger.hpp"
#include "support/scoped_env.hpp"

TEST(ConsoleColourTest, NoColorMustBeNonEmptyText) {
  struct Case {
    const char* value;
    bool colour;
  };
  for (const auto& c : {Case{nullptr, true}, Case{"", true}, Case{"\xff", true}, Case{"1", false}}) {
    orvane::testing::ScopedEnv no_color{"NO_COLOR", c.value ? std::optional<std::string>(c.value) : std::nullopt};
    EXPECT_EQ(orvane::logging::ConsoleLayer::colour_from_env(), c.colour) << (c.value ? c.value : "(unset)");
  }
}

#include <gtest/gtest.h>

#include <cstdlib>

#include "logging/logger.hpp"

TEST(ConsoleColourTest, NoColorMustBeNonEmptyText) {
  const char* saved = std::getenv("NO_COLOR");
  std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  struct Case {
    const char* value;
    bool colour;
  };
  for (const auto& c : {Case{nullptr, true}, Case{"", true}, Case{"\xff", true}, Case{"1", false}}) {
    if (c.value) ::setenv("NO_COLOR", c.value, 1);
    else ::unsetenv("NO_COLOR");
    EXPECT_EQ(orvane::logging::ConsoleLayer::colour_from_env(), c.colour) << (c.value ? c.value : "(unset)");
  }
  if (restore) ::setenv("NO_COLOR", restore->c_str(), 1);
  else ::unsetenv("NO_COLOR");
}

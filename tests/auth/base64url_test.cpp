// Strict unpadded base64url: round trips, and every malformed form refused.
#include <gtest/gtest.h>

#include "auth/base64url.hpp"

namespace {

using orvane::auth::base64url_decode;
using orvane::auth::base64url_encode;

// The input grows by one byte per pass, from 0 to 39, so each remainder modulo 3 is met many
// times.
TEST(Base64UrlTest, RoundTripsEveryLengthWithoutPadding) {
  std::string bytes;
  for (int n = 0; n < 40; ++n) {
    auto text = base64url_encode(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    EXPECT_EQ(text.find('='), std::string::npos);
    EXPECT_EQ(base64url_decode(text), bytes);
    bytes += static_cast<char>(0xF0 + n % 16);
  }
  EXPECT_EQ(base64url_decode("-_8"), std::string("\xfb\xff", 2));
}

TEST(Base64UrlTest, RefusesPaddingStrayCharactersAndBits) {
  // "eR" and "eyK" have valid characters and lengths but set bits beyond the last whole byte; "eQ"
  // leaves those bits zero and passes.
  for (const char* text : {"eyJ9=", "eQ==", "ab+c", "ab/c", "ab c", "a", "abcde", "eR", "eyK"}) {
    EXPECT_FALSE(base64url_decode(text).has_value()) << text;
  }
  EXPECT_TRUE(base64url_decode("eQ").has_value());
}

}  // namespace

#include <gtest/gtest.h>

#include <set>

#include "util/uuid.hpp"

namespace orvane::util {
namespace {

TEST(UuidTest, NewIdsAreDistinctV4Text) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = new_uuid_v4();
    EXPECT_TRUE(is_uuid_v4(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(UuidTest, ValidityCheck) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"123e4567-e89b-42d3-a456-426614174000", true},
      {"123e4567-e89b-42d3-b456-426614174000", true},
      {"123E4567-E89B-42D3-A456-426614174000", false},  // upper case
      {"123e4567-e89b-12d3-a456-426614174000", false},  // version 1
      {"123e4567-e89b-42d3-c456-426614174000", false},  // not the RFC variant
      {"123e4567e89b42d3a456426614174000", false},      // no hyphens
      {"123e4567-e89b-42d3-a456-42661417400", false},   // short
      {"123e4567-e89b-42d3-a456-4266141740000", false}, // long
      {"123e4567-e89b-42d3-a456_426614174000", false},
      {"g23e4567-e89b-42d3-a456-426614174000", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_uuid_v4(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace orvane::util

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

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

// Ids come from a block of random bytes drawn ahead: a forked child must draw
// its own rather than hand out the rest of its parent's block.
TEST(UuidTest, AForkedChildNeverRepeatsItsParentsNextIds) {
  (void)new_uuid_v4();  // the parent's block is drawn and partly used
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string ids;
    for (int i = 0; i < 4; ++i) ids += new_uuid_v4();
    const bool written = ::write(out[1], ids.data(), ids.size()) == static_cast<ssize_t>(ids.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(out[1]);
  std::string child_ids(4 * 36, '\0');
  std::size_t got = 0;
  for (ssize_t n; got < child_ids.size() && (n = ::read(out[0], child_ids.data() + got, child_ids.size() - got)) > 0;)
    got += static_cast<std::size_t>(n);
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, child_ids.size());
  std::set<std::string> parent_ids;
  for (int i = 0; i < 4; ++i) parent_ids.insert(new_uuid_v4());
  for (int i = 0; i < 4; ++i) {
    const auto id = child_ids.substr(static_cast<std::size_t>(i) * 36, 36);
    EXPECT_TRUE(is_uuid_v4(id)) << id;
    EXPECT_FALSE(parent_ids.contains(id)) << id;
  }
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

// Reading a file whole or chunk by chunk: every byte of a file larger than
// one chunk, and the I/O error of a file that is missing or is a folder.
#include <gtest/gtest.h>

#include "storage/storage_test_support.hpp"
#include "support/files.hpp"
#include "util/file_read.hpp"
#include "util/sha256.hpp"

namespace {

TEST(FileReadTest, ReadsEveryChunkAndGivesTheErrorOfWhatCannotBeRead) {
  orvane::storage::testing::TempDir dir;
  std::string big(600 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  orvane::testing::write_file(dir.path() / "big.bin", big);

  auto read = orvane::util::read_file_bytes(dir.path() / "big.bin");
  ASSERT_TRUE(read) << read.error().detail();
  EXPECT_EQ(*read, big);
  std::size_t chunks = 0;
  ASSERT_TRUE(orvane::util::read_file_chunks(dir.path() / "big.bin", [&](std::string_view) { ++chunks; }));
  EXPECT_GT(chunks, 1u);
  EXPECT_EQ(orvane::util::sha256_file_hex(dir.path() / "big.bin").value(), orvane::util::sha256_hex(big));

  struct Case {
    std::string name;
    std::errc code;
  };
  const std::vector<Case> cases = {{"missing.bin", std::errc::no_such_file_or_directory},
                                   {"", std::errc::is_a_directory}};  // the folder itself
  for (const Case& c : cases) {
    auto failed = orvane::util::read_file_bytes(dir.path() / c.name);
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error().kind(), orvane::OrvaneError::Kind::Io) << c.name;
    EXPECT_EQ(failed.error().io_code(), c.code) << c.name;
  }
}

}  // namespace

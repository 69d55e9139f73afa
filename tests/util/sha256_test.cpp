/*
 * Checks SHA-256 and HMAC-SHA-256 against fixed digests, then uses the in-memory hash as the
 * reference for hashing a file. The file test depends on its order: write, hash, remove, then hash
 * the same path again to get the error for a missing file.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "util/sha256.hpp"

namespace orvane::util {
namespace {

namespace fs = std::filesystem;

TEST(Sha256Test, KnownDigests) {
  struct Case {
    std::string input;
    std::string hex;
  };
  // 1,000,000 bytes are exactly 15,625 blocks of 64, so the padding has to go into a block of its
  // own.
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.input), c.hex) << c.input.size();
  }
}

TEST(Sha256Test, HmacVectors) {
  struct Case {
    std::string key;
    std::string message;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hmac_sha256_hex(c.key, c.message), c.hex) << c.message;
    // The raw digest and the hex form must agree.
    EXPECT_EQ(to_hex(hmac_sha256(c.key, c.message)), c.hex);
  }
}

TEST(Sha256Test, FileIsHashedInChunks) {
  // The process id keeps test processes running at the same time from sharing the file.
  auto path = fs::temp_directory_path() / ("orvane-sha256-" + std::to_string(::getpid()));
  // Larger than one read chunk and not a multiple of it, with bytes of every value.
  std::string content;
  // 31 is odd, so `i * 31 % 256` runs through all 256 values before it repeats.
  for (int i = 0; i < 700'001; ++i) content.push_back(static_cast<char>(i * 31 % 256));
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read.
  std::ofstream(path, std::ios::binary) << content;
  auto hex = sha256_file_hex(path);
  ASSERT_TRUE(hex) << hex.error().display();
  EXPECT_EQ(*hex, sha256_hex(content));
  fs::remove(path);

  auto missing = sha256_file_hex(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), OrvaneError::Kind::Io);
  EXPECT_EQ(missing.error().io_code(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace orvane::util

// The verifier against signatures made by the real minisign: both signature
// forms pass, and every altered byte, comment, key or file shape is refused.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "fakes/minisign_signer.hpp"
#include "storage/storage_test_support.hpp"
#include "util/base64.hpp"
#include "util/minisign.hpp"

namespace orvane::util::minisign {
namespace {

using orvane::testing::MinisignSigner;

// Replaces line `index` (0-based) of a signature file.
std::string with_line(const std::string& file, std::size_t index, const std::string& line) {
  // Rebuilds the file line by line, so the result ends each line with "\n" whether or not the
  // input did. `at` throws on an index past the last line, which keeps a mistaken index from
  // passing as an alteration.
  std::vector<std::string> lines;
  std::stringstream in(file);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  lines.at(index) = line;
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

std::string line_of(const std::string& file, std::size_t index) {
  std::stringstream in(file);
  std::string l;
  for (std::size_t i = 0; i <= index; ++i) std::getline(in, l);
  return l;
}

// The signature line with one byte flipped at `offset` of its decoded form.
std::string flipped_signature_line(const std::string& file, std::size_t offset) {
  auto bytes = *base64_decode(line_of(file, 1));
  // XOR with 1 changes the byte whatever its value and keeps the length, so the refusal cannot
  // come from a size check.
  bytes[offset] = static_cast<char>(bytes[offset] ^ 0x01);
  return with_line(file, 1, base64_encode(bytes));
}

TEST(MinisignTest, AcceptsBothFormsAndRefusesEveryAlteration) {
  storage::testing::TempDir dir;
  MinisignSigner signer(dir.path() / "a");
  MinisignSigner other(dir.path() / "b");
  const std::string data = "package bytes\n\x01\x02";
  auto key = parse_public_key(signer.public_key_file());
  ASSERT_TRUE(key) << key.error();

  // The trusted comment is given explicitly here so that the text returned by `verify` can be
  // compared exactly.
  const std::string hashed = signer.sign(data, false, "timestamp:1 file:pkg");
  const std::string legacy = signer.sign(data, true);
  auto ok = verify(*key, hashed, data);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->trusted_comment, "timestamp:1 file:pkg");
  EXPECT_TRUE(verify(*key, legacy, data)) << "legacy form";
  EXPECT_TRUE(verify(*key, hashed.substr(0, hashed.size() - 1), data)) << "without the last line break";

  struct Case {
    const char* what;
    std::string signature;
    std::string data;
  };
  const Case refused[] = {
      {"tampered data", hashed, data + "x"},
      {"tampered data, legacy form", legacy, "Package bytes\n\x01\x02"},
      {"signed by another key", other.sign(data), data},
      {"trusted comment changed", with_line(hashed, 2, "trusted comment: timestamp:2 file:pkg"), data},
      {"global signature of another file", with_line(hashed, 3, line_of(signer.sign("other"), 3)), data},
      {"key id changed", flipped_signature_line(hashed, 2), data},
      {"signature byte changed", flipped_signature_line(hashed, 40), data},
      {"unknown algorithm", with_line(hashed, 1, base64_encode("Xx" + base64_decode(line_of(hashed, 1))->substr(2))),
       data},
      {"no trusted comment", with_line(hashed, 2, "comment: timestamp:1"), data},
      {"signature line not base64", with_line(hashed, 1, "not base64!"), data},
      {"only two lines", hashed.substr(0, hashed.find("trusted comment")), data},
      {"empty file", "", data},
  };
  for (const auto& c : refused) EXPECT_FALSE(verify(*key, c.signature, c.data)) << c.what;

  // A key whose id matches but whose bytes differ must not verify either.
  PublicKey forged = *key;
  forged.key[0] ^= 0x01;
  EXPECT_FALSE(verify(forged, hashed, data));
}

TEST(MinisignTest, PublicKeyForms) {
  storage::testing::TempDir dir;
  MinisignSigner signer(dir.path());
  const std::string file = signer.public_key_file();
  const std::string base64 = signer.public_key_base64();
  // 152 base64 characters hold 112 to 114 bytes, while the 42-byte key alone would need 56, so
  // this form carries more than the bare key line.
  EXPECT_EQ(base64.size(), 152u);
  auto from_file = parse_public_key(file);
  auto from_base64 = parse_public_key_base64(base64);
  // The bare key line is accepted without its comment line.
  auto from_line = parse_public_key(line_of(file, 1));
  ASSERT_TRUE(from_file && from_base64 && from_line);
  EXPECT_EQ(from_file->key, from_base64->key);
  EXPECT_EQ(from_file->key_id, from_line->key_id);

  // A key decodes to 42 bytes: 2 for the algorithm, 8 for the id, 32 for the key. "Ed" plus 39 is
  // one byte short; "Xy" plus 40 has the right length, so only its algorithm is wrong.
  const std::string bad[] = {
      "",
      "untrusted comment: x\n",
      "untrusted comment: x\n" + line_of(file, 1) + "\nextra\n",
      "untrusted comment: x\n" + base64_encode("Ed" + std::string(39, 'k')) + "\n",
      "untrusted comment: x\n" + base64_encode("Xy" + std::string(40, 'k')) + "\n",
  };
  for (const auto& text : bad) EXPECT_FALSE(parse_public_key(text)) << text;
  EXPECT_FALSE(parse_public_key_base64("!!!"));
}

}  // namespace
}  // namespace orvane::util::minisign

/*
 * Parses minisign public keys and checks signature files against data held in memory. Key text
 * passes through line splitting, base64 decoding and a length check before its bytes are copied
 * into a PublicKey. Both verify functions run the same check, which tests form, algorithm and key
 * id first, then the signature over the data, and last the one over the trusted comment. The
 * comment is handed back only when both signatures hold; every refusal is an error string.
 */
#include "util/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "util/base64.hpp"

namespace orvane::util::minisign {

namespace {

// The trailing space belongs to the prefix: a line that ends at the colon does not match.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::size_t kKeyLineBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureLineBytes = 2 + 8 + 64;

// Lines without their "\n" or "\r\n"; a final empty line is dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. "a\r\nb\n" gives "a" and "b",
  // while "a\n\n" gives "a" and an empty line, so an extra blank line changes the count that the
  // parsers test.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool sodium_ready() {
  // The static runs sodium_init once, even with several threads. It returns 1 when the library was
  // already initialised, hence the test for >= 0; a failure is remembered for the life of the
  // process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view file_text) {
  auto lines = split_lines(file_text);
  if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) lines.erase(lines.begin());
  if (lines.size() != 1) return std::unexpected("public key: expected a comment line and a key line");
  auto bytes = base64_decode(lines[0]);
  // The exact length, 2 + 8 + 32 = 42, has to be settled first: the compare and the copies below
  // read at fixed offsets up to byte 41.
  if (!bytes || bytes->size() != kKeyLineBytes) return std::unexpected("public key: malformed key line");
  if (bytes->compare(0, 2, "Ed") != 0) return std::unexpected("public key: unsupported algorithm");
  PublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, key.key_id.size());
  std::memcpy(key.key.data(), bytes->data() + 10, key.key.size());
  return key;
}

std::expected<PublicKey, std::string> parse_public_key_base64(std::string_view base64_text) {
  auto text = base64_decode(base64_text);
  if (!text) return std::unexpected("public key: not base64");
  return parse_public_key(*text);
}

namespace {

std::expected<Verified, std::string> check(const PublicKey& key, std::string_view signature_file_text,
                                           std::string_view data, bool legacy_allowed) {
  if (!sodium_ready()) return std::unexpected("signature: crypto library unavailable");
  auto lines = split_lines(signature_file_text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return std::unexpected("signature: malformed file");
  auto signature = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  if (!signature || signature->size() != kSignatureLineBytes || !global ||
      global->size() != crypto_sign_BYTES)
    return std::unexpected("signature: malformed signature line");

  const std::string_view algorithm = std::string_view(*signature).substr(0, 2);
  const bool prehashed = algorithm == "ED";
  if (!prehashed && algorithm != "Ed") return std::unexpected("signature: unsupported algorithm");
  if (!prehashed && !legacy_allowed) return std::unexpected("signature: legacy form refused");
  // A matching id proves nothing by itself; the test lets a wrong key be reported as such instead
  // of as a failed signature.
  if (std::memcmp(signature->data() + 2, key.key_id.data(), key.key_id.size()) != 0)
    return std::unexpected("signature: made with another key");
  const auto* sig = reinterpret_cast<const unsigned char*>(signature->data() + 10);

  // Declared outside the branch because message points into it until the verify call.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  const unsigned char* message = reinterpret_cast<const unsigned char*>(data.data());
  unsigned long long message_len = data.size();
  if (prehashed) {
    crypto_generichash(digest.data(), digest.size(), message, message_len, nullptr, 0);
    message = digest.data();
    message_len = digest.size();
  }
  if (crypto_sign_verify_detached(sig, message, message_len, key.key.data()) != 0)
    return std::unexpected("signature: does not verify");

  const std::string_view comment = lines[2].substr(kTrusted.size());
  // The global signature covers the 64 signature bytes and then the comment without its prefix or
  // line ending, so a comment taken from another signature fails here.
  std::string signed_comment(reinterpret_cast<const char*>(sig), crypto_sign_BYTES);
  signed_comment.append(comment);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()) != 0)
    return std::unexpected("signature: trusted comment does not verify");
  return Verified{std::string(comment)};
}

}  // namespace

std::expected<Verified, std::string> verify(const PublicKey& key, std::string_view signature_file_text,
                                            std::string_view data) {
  return check(key, signature_file_text, data, true);
}

std::expected<Verified, std::string> verify_prehashed(const PublicKey& key, std::string_view signature_file_text,
                                                      std::string_view data) {
  return check(key, signature_file_text, data, false);
}

}  // namespace orvane::util::minisign

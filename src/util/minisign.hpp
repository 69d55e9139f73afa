// The one minisign verifier of the product (updates, runtimes, content), on
// libsodium's Ed25519 and BLAKE2b. A signature file holds an untrusted comment,
// the signature line (algorithm "Ed" over the data itself, or "ED" over its
// BLAKE2b-512 digest, then the 8-byte key id and 64 signature bytes), the
// trusted comment and its global signature, made over the signature bytes
// followed by the trusted comment's text. Both signatures and the key id must
// match; anything else in the file is refused.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace orvane::util::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// A public key file ("untrusted comment: ..." then the key line), or the key
// line alone.
std::expected<PublicKey, std::string> parse_public_key(std::string_view file_text);
// The same file given as base64 of its whole text, as a deployment setting holds it.
std::expected<PublicKey, std::string> parse_public_key_base64(std::string_view base64_text);

struct Verified {
  std::string trusted_comment;
};

// Checks `data` against the text of a ".minisig" file.
std::expected<Verified, std::string> verify(const PublicKey& key, std::string_view signature_file_text,
                                            std::string_view data);
// The same, refusing the legacy form ("Ed" over the data itself).
std::expected<Verified, std::string> verify_prehashed(const PublicKey& key, std::string_view signature_file_text,
                                                      std::string_view data);

}  // namespace orvane::util::minisign

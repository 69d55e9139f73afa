/*
 * Makes the sign-in verifier and derives the challenge from that verifier's own characters, so the
 * caller must keep the exact string for the later token exchange.
 */
#include "auth/pkce.hpp"

#include "auth/base64url.hpp"
#include "util/sha256.hpp"
#include "util/uuid.hpp"

namespace orvane::auth::pkce {

std::string make_verifier() {
  std::string verifier;
  for (int i = 0; i < 2; ++i)
    for (char c : util::new_uuid_v4())
      if (c != '-') verifier += c;
  return verifier;
}

Result<std::string> code_challenge(std::string_view verifier) {
  if (verifier.size() < 43 || verifier.size() > 128) return fail(OrvaneError::other("PKCE verifier 长度不合法"));
  auto digest = util::sha256(verifier);
  return base64url_encode(digest);
}

}  // namespace orvane::auth::pkce

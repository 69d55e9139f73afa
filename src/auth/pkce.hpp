// PKCE (RFC 7636) for the browser sign-ins of the app: a random verifier and
// its S256 challenge.
#pragma once

#include <string>
#include <string_view>

#include "contracts/error.hpp"

namespace orvane::auth::pkce {

// 64 lower-case hex digits: two random version-4 UUIDs without hyphens.
std::string make_verifier();
// base64url(SHA-256(verifier)) without padding; refuses verifiers outside 43..128 bytes.
Result<std::string> code_challenge(std::string_view verifier);

}  // namespace orvane::auth::pkce

#include "agent_runtime/bridge.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <string>

namespace orvane::agent_runtime::bridge {

namespace {

constexpr std::array<std::string_view, 12> kRefused = {
    "token",      "apikey",      "secret",      "cookie",       "password",     "setcookie",
    "credential", "credentials", "accesstoken", "refreshtoken", "clientsecret", "authorization",
};

}  // namespace

bool is_secret_field_name(std::string_view name) {
  // Every member name of every frame passes here: normalised on the stack, and
  // a name longer than the longest refused one is no match.
  std::array<char, 16> normal;
  static_assert(std::all_of(kRefused.begin(), kRefused.end(), [](auto r) { return r.size() < 16; }));
  std::size_t size = 0;
  for (unsigned char c : name) {
    char kept;
    if (c >= 'A' && c <= 'Z') kept = static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) kept = static_cast<char>(c);
    else continue;
    if (size == normal.size()) return false;
    normal[size++] = kept;
  }
  return std::find(kRefused.begin(), kRefused.end(), std::string_view(normal.data(), size)) != kRefused.end();
}

Result<void> reject_secret_fields(const nlohmann::json& value) {
  if (!value.is_object()) return {};
  for (const auto& [name, member] : value.items()) {
    if (is_secret_field_name(name))
      return fail(OrvaneError::security_violation("host bridge protocol envelope contains forbidden secret field: " +
                                                  name));
  }
  return {};
}

}  // namespace orvane::agent_runtime::bridge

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
  std::string normal;
  normal.reserve(name.size());
  for (unsigned char c : name) {
    if (c >= 'A' && c <= 'Z') normal.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) normal.push_back(static_cast<char>(c));
  }
  return std::find(kRefused.begin(), kRefused.end(), normal) != kRefused.end();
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

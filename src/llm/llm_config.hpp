// The gateway configuration: the managed proxy's base URL and bearer token
// from the settings, the request time-out and retry count from the
// environment. Resolved once at start-up; the managed route re-reads URL and
// token from the settings service before every request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/fwd.hpp"

namespace orvane::llm {

inline constexpr std::uint64_t kDefaultTimeoutSecs = 180;
inline constexpr std::uint32_t kDefaultMaxRetries = 2;

struct LlmConfig {
  std::string proxy_url;
  std::string model;
  std::string device_token;
  std::uint64_t timeout_secs = kDefaultTimeoutSecs;
  std::uint32_t max_retries = kDefaultMaxRetries;

  // Never fails: a bad environment value gives the default.
  static LlmConfig resolve(const config::settings::AppSettings& settings);
};

// The whole text as an unsigned decimal of the given width, one leading "+"
// allowed, nothing trimmed; nullopt on anything else or on overflow.
std::optional<std::uint64_t> parse_env_unsigned(std::string_view text, std::uint64_t max);

}  // namespace orvane::llm

/*
 * Builds the gateway configuration from the settings and two environment variables, replacing
 * unusable numbers with defaults.
 */
#include "llm/llm_config.hpp"

#include <cstdlib>
#include <limits>

#include "config/app_settings.hpp"
#include "llm/records.hpp"
#include "logging/logger.hpp"

namespace orvane::llm {

namespace {

template <typename T>
T env_number(const char* name, T fallback) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return fallback;
  // The limit is the target type's own maximum, so the cast below cannot cut a value down.
  auto value = parse_env_unsigned(raw, std::numeric_limits<T>::max());
  return value ? static_cast<T>(*value) : fallback;
}

}  // namespace

std::optional<std::uint64_t> parse_env_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never passes max. With max 255 and value 25, digit 5
    // gives 250 / 10 = 25 and passes, while digit 6 gives 24 and is refused. A max below 9 could
    // make max - digit wrap.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

LlmConfig LlmConfig::resolve(const config::settings::AppSettings& settings) {
  LlmConfig config{.proxy_url = settings.orvane_proxy_url,
                   .model = std::string(kManagedModel),
                   .device_token = settings.device_token.value_or(""),
                   .timeout_secs = env_number<std::uint64_t>("LLM_TIMEOUT_SECS", kDefaultTimeoutSecs),
                   .max_retries = env_number<std::uint32_t>("LLM_MAX_RETRIES", kDefaultMaxRetries)};
  // A missing token is only warned about, and the configuration is still returned.
  if (config.device_token.empty())
    logging::warn("orvane::llm", "LLM 网关以 Proxy 模式启动，但 device_token 未配置——调用时会返回鉴权失败");
  return config;
}

}  // namespace orvane::llm

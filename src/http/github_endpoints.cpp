/*
 * Reads the three base addresses from the environment afresh on each call, trims and checks them,
 * and falls back to the default one by one.
 */
#include "http/github_endpoints.hpp"

#include <cstdlib>
#include <string_view>

#include "logging/logger.hpp"

namespace orvane::http {

namespace {

bool acceptable(std::string_view url) {
  if (url.starts_with("https://")) return url.size() > 8 && url[8] != '/';
  constexpr std::string_view kLoopback = "http://127.0.0.1";
  if (!url.starts_with(kLoopback)) return false;
  std::string_view rest = url.substr(kLoopback.size());
  return rest.empty() || rest.front() == ':' || rest.front() == '/';
}

std::string setting(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::string(fallback);
  std::string url = value;
  while (url.ends_with('/')) url.pop_back();
  if (acceptable(url)) return url;
  logging::warn("orvane::http", "GitHub address setting ignored", {{"variable", name}});
  return std::string(fallback);
}

}  // namespace

GithubEndpoints github_endpoints() {
  return {setting("ORVANE_GITHUB_API_URL", "https://api.github.com"),
          setting("ORVANE_GITHUB_RAW_URL", "https://raw.githubusercontent.com"),
          setting("ORVANE_GITHUB_WEB_URL", "https://github.com")};
}

}  // namespace orvane::http

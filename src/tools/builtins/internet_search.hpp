// The built-in "internet_search" tool: one query posted to the cloud's
// "/v1/internet/search" with the signed-in account's token, answered as a
// short Markdown list of sources under a preamble that marks them untrusted.
// Queries that look like a mobile, identity or bank card number or an e-mail
// address never leave the machine. The settings are read at every call, and
// a 401 answer to a sent token gets exactly one token refresh and retry.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "config/fwd.hpp"
#include "contracts/error.hpp"
#include "runtime/runtime.hpp"
#include "tools/registered_tool.hpp"

namespace orvane::tools::builtins {

inline constexpr std::chrono::milliseconds kSearchTimeout = std::chrono::seconds(30);

struct InternetSearchConfig {
  std::string base_url;
  std::string access_token;  // empty when signed out
  std::shared_ptr<config::ConfigService> settings;
  std::chrono::milliseconds timeout = kSearchTimeout;

  static InternetSearchConfig from_settings(const config::settings::AppSettings& settings);
  InternetSearchConfig with_config_service(std::shared_ptr<config::ConfigService> service) const;
  // (base URL, access token) for one request: the settings of this moment
  // when the service is attached, else the copies taken at start-up.
  std::pair<std::string, std::string> current_auth() const;
};

// One kept result, every text cleaned; the URL in its normalised form.
struct SearchMarkdownResult {
  std::string title;
  std::string url;
  std::string snippet;
  std::string source;
};

RegisteredTool build_internet_search_tool(InternetSearchConfig config);

// One POST; answers the status and the body read as JSON whatever the status.
runtime::Task<Result<std::pair<int, nlohmann::json>>> request_internet_search(
    std::string base_url, std::string access_token, std::string query, std::int64_t max_results,
    std::chrono::milliseconds timeout = kSearchTimeout);

// Tags replaced by a space, white space runs joined into one space, and at
// most `max_chars` characters, the last one "…" when cut.
std::string clean_search_text(std::string_view text, std::size_t max_chars);
// A backslash before each of \ ` * _ { } [ ].
std::string escape_markdown_text(std::string_view text);

}  // namespace orvane::tools::builtins

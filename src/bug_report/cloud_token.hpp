// When the account's device token may travel to the cloud base URL: only over
// https, or in plain http to this machine (the loopback addresses and
// "localhost"). Any other base URL gets the request without the token, so a
// mistyped or hostile setting never leaks it in the clear.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_settings.hpp"
#include "http/client.hpp"

namespace orvane::bug_report {

bool may_carry_device_token(std::string_view base_url);

// The settings' device token when there is one and the base URL may carry it.
std::optional<std::string> device_token_for(const config::settings::AppSettings& settings);

// A POST of `body` as JSON (invalid UTF-8 replaced) to the base URL + `path`,
// with the device token when the base URL may carry it.
http::Request cloud_json_post(const config::settings::AppSettings& settings, std::string_view path,
                              std::chrono::milliseconds timeout, const nlohmann::json& body);

}  // namespace orvane::bug_report

// When the account's device token may travel to the cloud base URL: only over
// https, or in plain http to this machine (the loopback addresses and
// "localhost"). Any other base URL gets the request without the token, so a
// mistyped or hostile setting never leaks it in the clear.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/app_settings.hpp"

namespace orvane::bug_report {

bool may_carry_device_token(std::string_view base_url);

// The settings' device token when there is one and the base URL may carry it.
std::optional<std::string> device_token_for(const config::settings::AppSettings& settings);

}  // namespace orvane::bug_report

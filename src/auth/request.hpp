// The request helpers of the account commands: one JSON request over the
// shared account client, the answer read as JSON, exactly one API result left
// with the bug reporter per request sent, and every failure an
// AuthHttpFailure. They neither refresh the token nor retry.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "auth/http_failure.hpp"
#include "config/fwd.hpp"
#include "runtime/runtime.hpp"

namespace orvane::auth {

template <typename T>
using AuthHttpResult = std::expected<T, AuthHttpFailure>;

// A sign-in POST; a 401 answer with a JSON body also clears the stored sign-in.
runtime::Task<AuthHttpResult<nlohmann::json>> perform_auth_request_context(config::ConfigService& cfg,
                                                                           orvane::bug_report::BugReporter& reporter,
                                                                           std::string url,
                                                                           const nlohmann::json& body);
// Bearer-token requests of the profile and referral commands.
runtime::Task<AuthHttpResult<nlohmann::json>> perform_authenticated_get_context(std::string url,
                                                                                std::string_view access_token,
                                                                                orvane::bug_report::BugReporter& reporter);
runtime::Task<Result<nlohmann::json>> perform_authenticated_get(std::string url, std::string_view access_token,
                                                                orvane::bug_report::BugReporter& reporter);
runtime::Task<AuthHttpResult<nlohmann::json>> perform_authenticated_write_context(
    std::string method, std::string url, std::string_view access_token, const nlohmann::json& body,
    orvane::bug_report::BugReporter& reporter);

// Clears the stored sign-in after the cloud refused it; a failed store is
// only logged.
runtime::Task<void> clear_auth_after_unauthorized(config::ConfigService& cfg);

}  // namespace orvane::auth

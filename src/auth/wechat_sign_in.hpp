// WeChat sign-in: the cloud runs the WeChat side; the desktop starts a
// session there, opens the returned URL in the browser and polls until the
// session is confirmed, expires, or the poll limit is reached. The poll token
// is held in memory only and sent only in the poll URL.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "auth/http_failure.hpp"
#include "auth/session_state.hpp"
#include "bug_report/fwd.hpp"
#include "config/fwd.hpp"
#include "http/fwd.hpp"
#include "platform/fwd.hpp"
#include "runtime/runtime.hpp"

namespace orvane::auth {

struct WeChatPollLimits {
  std::chrono::milliseconds pause{std::chrono::seconds(2)};  // before every poll
  int max_polls = 90;
};

std::string build_wechat_start_url(std::string_view base_url);
std::string build_wechat_poll_url(std::string_view base_url, std::string_view session, std::string_view poll_token);

// The confirmed poll answer, or why polling ended without one.
// Each poll is recorded with the reporter when one is given.
runtime::Task<std::expected<nlohmann::json, AuthHttpFailure>> wait_for_wechat_login(
    http::Client& client, std::string poll_url, WeChatPollLimits limits = {},
    orvane::bug_report::BugReporter* reporter = nullptr);

runtime::Task<std::expected<AuthResult, ClientFaultV1>> auth_wechat_login(platform::Shell& shell,
                                                                          config::ConfigService& cfg,
                                                                          orvane::bug_report::BugReporter& reporter,
                                                                          WeChatPollLimits limits = {});

}  // namespace orvane::auth

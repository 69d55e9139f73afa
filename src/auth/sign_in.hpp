// E-mail, code and phone sign-in, registration, password reset and sign-out.
// Sign-ins share one sequence: send the page's fields unchanged to the cloud,
// store the answer's tokens with the session end, answer an AuthResult built
// from the answer. Nothing is stored when the cloud refuses, except that a
// 401 answer clears the stored sign-in (the request helper does that).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "auth/http_failure.hpp"
#include "auth/session_state.hpp"
#include "config/fwd.hpp"
#include "runtime/runtime.hpp"

namespace orvane::auth {

inline constexpr std::string_view kDefaultDeviceName = "Orvane desktop";

struct LoginRequest {
  std::string email;
  std::string password;
  std::optional<std::string> device_name;
  bool remember_session = true;
};
struct EmailRegisterRequest {
  std::string email;
  std::string password;
  std::optional<std::string> device_name;
};
struct EmailVerifyCodeRequest {
  std::string email;
  std::string password;
  std::string code;
  std::optional<std::string> device_name;
};
struct RegisterRequest {
  std::string email;
  std::string password;
  std::string phone;
  std::string otp_code;
  std::string challenge_token;
  std::optional<std::string> device_name;
};
struct SendOtpRequest {
  std::string phone;
};
struct VerifyOtpRequest {
  std::string phone;
  std::string otp_code;
  std::string challenge_token;
};
struct PasswordResetRequest {
  std::string email;
};

Result<LoginRequest> read_login_request(const nlohmann::json& arg);
Result<EmailRegisterRequest> read_email_register_request(const nlohmann::json& arg);
Result<EmailVerifyCodeRequest> read_email_verify_code_request(const nlohmann::json& arg);
Result<RegisterRequest> read_register_request(const nlohmann::json& arg);
Result<SendOtpRequest> read_send_otp_request(const nlohmann::json& arg);
Result<VerifyOtpRequest> read_verify_otp_request(const nlohmann::json& arg);
Result<PasswordResetRequest> read_password_reset_request(const nlohmann::json& arg);

using SignInResult = std::expected<AuthResult, ClientFaultV1>;
using JsonAnswer = std::expected<nlohmann::ordered_json, ClientFaultV1>;

runtime::Task<SignInResult> auth_login(config::ConfigService& cfg, orvane::bug_report::BugReporter& reporter,
                                       LoginRequest req);
runtime::Task<SignInResult> auth_register(config::ConfigService& cfg, orvane::bug_report::BugReporter& reporter,
                                          RegisterRequest req);
runtime::Task<JsonAnswer> auth_start_email_registration(config::ConfigService& cfg, orvane::bug_report::BugReporter& reporter,
                                                        EmailRegisterRequest req);
runtime::Task<SignInResult> auth_verify_email_code(config::ConfigService& cfg, orvane::bug_report::BugReporter& reporter,
                                                   EmailVerifyCodeRequest req);
runtime::Task<JsonAnswer> auth_send_otp(config::ConfigService& cfg, orvane::bug_report::BugReporter& reporter,
                                        SendOtpRequest req);
runtime::Task<bool> auth_verify_otp(config::ConfigService& cfg, orvane::bug_report::BugReporter& reporter,
                                    VerifyOtpRequest req);
runtime::Task<JsonAnswer> auth_phone_send_code(config::ConfigService& cfg, orvane::bug_report::BugReporter& reporter,
                                               SendOtpRequest req);
runtime::Task<SignInResult> auth_phone_login(config::ConfigService& cfg, orvane::bug_report::BugReporter& reporter,
                                             VerifyOtpRequest req);
runtime::Task<JsonAnswer> auth_request_password_reset(config::ConfigService& cfg, orvane::bug_report::BugReporter& reporter,
                                                      PasswordResetRequest req);
inline constexpr std::chrono::seconds kLogoutTimeout{10};
// Clears the stored sign-in whatever the cloud does; the cloud is told within
// `limit` (tests shorten it) when a token is stored.
runtime::Task<std::expected<void, ClientFaultV1>> auth_logout(config::ConfigService& cfg,
                                                              orvane::bug_report::BugReporter* reporter = nullptr,
                                                              std::chrono::milliseconds limit = kLogoutTimeout);

std::string build_phone_send_code_url(std::string_view base_url);
std::string build_phone_login_url(std::string_view base_url);

// The base URL without its trailing slashes, so a path can follow it.
std::string strip_trailing_slashes(std::string_view base);
// RFC 3986 percent-encoding of the UTF-8 bytes, unreserved set kept.
std::string encode_query_component(std::string_view text);
// "%XX" and "+" decoded; anything else kept; invalid UTF-8 becomes U+FFFD.
std::string decode_query_component(std::string_view text);

}  // namespace orvane::auth

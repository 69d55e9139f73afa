// How an account request fails, and what a failure becomes. Every request of
// the account commands goes out through one shared HTTP client with a 30 s
// limit; each way it can fail is one AuthHttpFailure, which turns either into
// the client fault a command answers with or into a back-end error. The fault
// helpers here cover the account commands' failures that are not HTTP ones.
// Faults never carry the failure's texts: those go only to the log.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "contracts/desktop_fault.hpp"
#include "contracts/error.hpp"
#include "http/fwd.hpp"

namespace orvane::bug_report {
class BugReporter;
struct ApiResultInput;
}  // namespace orvane::bug_report

namespace orvane::auth {

using contracts::desktop_fault::ClientFaultV1;
using contracts::desktop_fault::DesktopErrorCode;

// The limit of every request on the shared account client.
inline constexpr std::chrono::seconds kAuthRequestTimeout{30};

enum class AuthHttpFailureKind : std::uint8_t { Network, Timeout, ResponseParse, HttpStatus };

class AuthHttpFailure {
 public:
  // The client got no answer; a time-out of the client gives Timeout.
  static AuthHttpFailure from_request(const OrvaneError& error, std::optional<std::uint16_t> status = std::nullopt);
  static AuthHttpFailure invalid_response(std::uint16_t status, std::string_view error_text);
  static AuthHttpFailure http_status(std::uint16_t status, std::string_view detail, std::string_view label);
  static AuthHttpFailure status_only(std::uint16_t status, std::string_view label);
  static AuthHttpFailure timeout(std::optional<std::uint16_t> status, std::string text);

  // `unauthorized_code` is what a 401 or 403 answer becomes.
  ClientFaultV1 into_client_fault(std::string_view operation, DesktopErrorCode unauthorized_code) &&;
  OrvaneError into_orvane_error() && { return std::move(error_); }

  const std::optional<std::string>& detail() const { return detail_; }
  const OrvaneError& error() const { return error_; }
  std::optional<std::uint16_t> status() const { return status_; }
  AuthHttpFailureKind kind() const { return kind_; }

 private:
  AuthHttpFailure(std::optional<std::string> detail, OrvaneError error, std::optional<std::uint16_t> status,
                  AuthHttpFailureKind kind)
      : detail_(std::move(detail)), error_(std::move(error)), status_(status), kind_(kind) {}

  std::optional<std::string> detail_;
  OrvaneError error_;
  std::optional<std::uint16_t> status_;
  AuthHttpFailureKind kind_;
};

// "401 Unauthorized"; a code without a standard phrase: "599 <unknown status code>".
std::string status_text(std::uint16_t status);

// The shared account client, built on first use; a failed build is retried by
// the next call.
std::expected<std::shared_ptr<http::Client>, AuthHttpFailure> auth_http_client();

// The readable text of an error answer's "detail".
std::string extract_error_detail(const nlohmann::json& body);

// Faults of account commands that did not come from an HTTP answer.
ClientFaultV1 internal_command_fault(const OrvaneError& error, std::string_view operation,
                                     DesktopErrorCode default_code);
ClientFaultV1 storage_write_fault(const OrvaneError& error, std::string_view operation);
ClientFaultV1 login_response_fault(const OrvaneError& error, std::string_view operation);
// A fault with phase "command" and no HTTP status, SQLite code or elapsed time.
ClientFaultV1 command_fault(DesktopErrorCode code, std::string_view operation, std::string_view source_kind,
                            std::optional<std::uint16_t> http_status = std::nullopt);

void record_api_result_and_maybe_report(orvane::bug_report::BugReporter& reporter, orvane::bug_report::ApiResultInput result);
// The API result of an account request sent outside the request helpers
// (refresh, browser sign-in starts and polls, sign-out); error is
// "network_unavailable", "response_invalid" or "http_status_failure", none on
// success. Nothing is recorded without a reporter.
void record_exchange(orvane::bug_report::BugReporter* reporter, std::string_view method, std::string_view url,
                     std::chrono::steady_clock::time_point start, std::optional<std::uint16_t> status,
                     std::optional<std::string_view> error);

}  // namespace orvane::auth

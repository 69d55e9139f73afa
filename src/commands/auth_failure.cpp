/*
 * Turns failed account requests and internal errors into the faults the page receives. A failed
 * request becomes an AuthHttpFailure through one of its factories, which fix kind, status and
 * detail; into_client_fault then uses it up and lets code_for choose the code. Errors from inside
 * the program skip that type and go through internal_command_fault. Both ways end in
 * command_fault, which sets the phase to Command. The shared HTTP client and the reading of error
 * bodies live here too.
 */
#include "commands/auth_failure.hpp"

#include <boost/beast/http/status.hpp>
#include <nlohmann/json.hpp>

#include <mutex>

#include "bug_report/reporter.hpp"
#include "http/client.hpp"

namespace orvane::commands::auth {

namespace {

using contracts::desktop_fault::DesktopFaultPhase;
using Kind = AuthHttpFailureKind;

std::string error_text(const OrvaneError& error) {
  return error.detail().empty() ? error.display() : error.detail();
}

// An empty optional equals no number, so a missing status counts as not unauthorized.
bool is_unauthorized(std::optional<std::uint16_t> status) { return status == 401 || status == 403; }

std::string_view source_kind_of(Kind kind) {
  switch (kind) {
    case Kind::Network: return "network";
    case Kind::Timeout: return "timeout";
    case Kind::ResponseParse: return "responseParse";
    case Kind::HttpStatus: return "httpStatus";
  }
  return "network";
}

DesktopErrorCode code_for(const AuthHttpFailure& f, DesktopErrorCode unauthorized_code) {
  auto status = f.status();
  switch (f.kind()) {
    case Kind::Network: return DesktopErrorCode::Net2001;
    case Kind::Timeout: return DesktopErrorCode::Net2002;
    case Kind::ResponseParse:
      // Has to come before *status is used below. With a status, an unreadable body is judged by
      // it: 503 gives Cloud2101, 408 gives Net2002 and 200 falls through to Cloud2102.
      if (!status) return DesktopErrorCode::Cloud2102;
      if (is_unauthorized(status)) return unauthorized_code;
      if (*status == 408) return DesktopErrorCode::Net2002;
      if (*status >= 500 && *status <= 599) return DesktopErrorCode::Cloud2101;
      return DesktopErrorCode::Cloud2102;
    case Kind::HttpStatus:
      // A detail that maps to a known code beats the status, even 401 or 403. Without a mapping
      // the status decides.
      if (f.detail())
        if (auto mapped = contracts::desktop_fault::from_legacy_detail(*f.detail())) return *mapped;
      if (is_unauthorized(status)) return unauthorized_code;
      if (status == 408) return DesktopErrorCode::Net2002;
      return DesktopErrorCode::Cloud2101;
  }
  return DesktopErrorCode::Cloud2101;
}

}  // namespace

// The wrapped error is a cloud_api one in both cases, so the separate kind is what still tells a
// timeout from other request failures.
AuthHttpFailure AuthHttpFailure::from_request(const OrvaneError& error, std::optional<std::uint16_t> status) {
  Kind kind = error.kind() == OrvaneError::Kind::Timeout ? Kind::Timeout : Kind::Network;
  return {std::nullopt, OrvaneError::cloud_api("桌面认证网络请求失败: " + error_text(error)), status, kind};
}

AuthHttpFailure AuthHttpFailure::invalid_response(std::uint16_t status, std::string_view error_text) {
  return {std::nullopt, OrvaneError::cloud_api("桌面认证响应解析失败: " + std::string(error_text)), status,
          Kind::ResponseParse};
}

// The detail is stored on its own besides being put in the message, because code_for looks it up;
// status_only leaves it empty and is judged by status alone.
AuthHttpFailure AuthHttpFailure::http_status(std::uint16_t status, std::string_view detail, std::string_view label) {
  auto message = std::string(label) + " 返回 " + status_text(status) + ": " + std::string(detail);
  return {std::string(detail), OrvaneError::cloud_api(std::move(message)), status, Kind::HttpStatus};
}

AuthHttpFailure AuthHttpFailure::status_only(std::uint16_t status, std::string_view label) {
  return {std::nullopt, OrvaneError::cloud_api(std::string(label) + " 返回 HTTP " + status_text(status)), status,
          Kind::HttpStatus};
}

AuthHttpFailure AuthHttpFailure::timeout(std::optional<std::uint16_t> status, std::string text) {
  return {std::nullopt, OrvaneError::timeout(std::move(text)), status, Kind::Timeout};
}

// Callable only on an rvalue, as the failure is spent here. The detail and error text do not go
// into the fault; only code, operation, source kind and status do.
ClientFaultV1 AuthHttpFailure::into_client_fault(std::string_view operation, DesktopErrorCode unauthorized_code) && {
  return command_fault(code_for(*this, unauthorized_code), operation, source_kind_of(kind_), status_);
}

// For example 404 gives "404 Not Found" and 299 gives "299 <unknown status code>".
std::string status_text(std::uint16_t status) {
  namespace bh = boost::beast::http;
  if (bh::int_to_status(status) == bh::status::unknown) return std::to_string(status) + " <unknown status code>";
  auto reason = bh::obsolete_reason(static_cast<bh::status>(status));
  return std::to_string(status) + " " + std::string(reason.data(), reason.size());
}

// Builds the client on first use and shares it afterwards; the lock keeps two first callers from
// building two. A failed construction leaves client empty, so the next call tries again.
std::expected<std::shared_ptr<http::Client>, AuthHttpFailure> auth_http_client() {
  static std::mutex mutex;
  static std::shared_ptr<http::Client> client;
  std::lock_guard lock(mutex);
  if (!client) {
    try {
      client = std::make_shared<http::Client>();
    } catch (const std::exception& e) {
      return std::unexpected(AuthHttpFailure::from_request(OrvaneError::other(e.what())));
    }
  }
  return client;
}

// {"detail": [{"loc": ["body", "email"], "msg": "invalid"}, "x"]} gives "body.email: invalid; x".
// Array items that are neither strings nor objects with a string msg are skipped.
std::string extract_error_detail(const nlohmann::json& body) {
  if (!body.is_object()) return "unknown error";
  auto it = body.find("detail");
  if (it == body.end()) return "unknown error";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_array()) {
    std::string joined;
    bool any = false;
    auto add = [&](const std::string& part) {
      if (any) joined += "; ";
      joined += part;
      any = true;
    };
    for (const auto& item : *it) {
      if (item.is_string()) {
        add(item.get<std::string>());
        continue;
      }
      if (!item.is_object()) continue;
      auto msg = item.find("msg");
      if (msg == item.end() || !msg->is_string()) continue;
      std::string location;
      if (auto loc = item.find("loc"); loc != item.end() && loc->is_array()) {
        for (const auto& part : *loc) {
          std::string piece;
          if (part.is_string()) piece = part.get<std::string>();
          else if (part.is_number_integer()) piece = std::to_string(part.get<std::int64_t>());
          else if (part.is_number_unsigned() && part.get<std::uint64_t>() <= INT64_MAX)
            piece = std::to_string(part.get<std::uint64_t>());
          else continue;
          if (!location.empty()) location += ".";
          location += piece;
        }
      }
      add(location.empty() ? msg->get<std::string>() : location + ": " + msg->get<std::string>());
    }
    if (any) return joined;
  }
  // Reached by a detail of another type, or by an array with no usable item, so the raw JSON is
  // returned instead of nothing.
  return it->dump();
}

// default_code stands unless the error's kind says more: storage kinds and timeouts override it,
// and an Io error does so only when its code is timed_out.
ClientFaultV1 internal_command_fault(const OrvaneError& error, std::string_view operation,
                                     DesktopErrorCode default_code) {
  DesktopErrorCode code = default_code;
  switch (error.kind()) {
    case OrvaneError::Kind::Storage:
    case OrvaneError::Kind::WriteActorClosed: code = DesktopErrorCode::Storage4103; break;
    case OrvaneError::Kind::Timeout: code = DesktopErrorCode::Net2002; break;
    case OrvaneError::Kind::Io:
      if (error.io_code() == std::errc::timed_out) code = DesktopErrorCode::Net2002;
      break;
    default: break;
  }
  return command_fault(code, operation, error.diagnostic_category());
}

// With this default only timeouts lead to another code.
ClientFaultV1 storage_write_fault(const OrvaneError& error, std::string_view operation) {
  return internal_command_fault(error, operation, DesktopErrorCode::Storage4103);
}

ClientFaultV1 login_response_fault(const OrvaneError& error, std::string_view operation) {
  return internal_command_fault(error, operation, DesktopErrorCode::Cloud2102);
}

ClientFaultV1 command_fault(DesktopErrorCode code, std::string_view operation, std::string_view source_kind,
                            std::optional<std::uint16_t> http_status) {
  return ClientFaultV1::for_operation_with_context(code, operation, source_kind, http_status, std::nullopt,
                                                   DesktopFaultPhase::Command, std::nullopt);
}

void record_api_result_and_maybe_report(bug_report::BugReporter& reporter, bug_report::ApiResultInput result) {
  reporter.record_api_result(std::move(result));
}

}  // namespace orvane::commands::auth

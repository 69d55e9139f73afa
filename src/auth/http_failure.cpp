/*
 * Gives account requests one failure type and turns it, or a plain OrvaneError, into the client
 * fault a command returns. The factories fix the kind, status and message; into_client_fault then
 * picks the error code from the kind, the status and, for an HTTP status failure, the detail. Both
 * routes to a fault end in command_fault. Reporting is separate: record_exchange hands the result
 * of a request to the bug reporter and makes no fault. The only mutable shared state is the lazily
 * built client, guarded by a mutex.
 */
#include "auth/http_failure.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>

#include "bug_report/reporter.hpp"
#include "http/client.hpp"

namespace orvane::auth {

namespace {

using contracts::desktop_fault::DesktopFaultPhase;
using Kind = AuthHttpFailureKind;

// Falls back to the display text so that an error without a detail still leaves something to read
// in the message.
std::string error_text(const OrvaneError& error) {
  return error.detail().empty() ? error.display() : error.detail();
}

// An empty optional compares unequal to any number, so a missing status counts as not
// unauthorized.
bool is_unauthorized(std::optional<std::uint16_t> status) { return status == 401 || status == 403; }

// The switch covers every kind; the return after it serves only a value from outside the enum.
std::string_view source_kind_of(Kind kind) {
  switch (kind) {
    case Kind::Network: return "network";
    case Kind::Timeout: return "timeout";
    case Kind::ResponseParse: return "responseParse";
    case Kind::HttpStatus: return "httpStatus";
  }
  return "network";
}

// The kind decides first. Network and Timeout ignore the status, while a parse failure still lets
// it speak: an unreadable 503 becomes Cloud2101, an unreadable 200 Cloud2102.
DesktopErrorCode code_for(const AuthHttpFailure& f, DesktopErrorCode unauthorized_code) {
  auto status = f.status();
  switch (f.kind()) {
    case Kind::Network: return DesktopErrorCode::Net2001;
    case Kind::Timeout: return DesktopErrorCode::Net2002;
    case Kind::ResponseParse:
      // Has to precede the reads of *status below, since dereferencing an empty optional is
      // undefined behaviour.
      if (!status) return DesktopErrorCode::Cloud2102;
      if (is_unauthorized(status)) return unauthorized_code;
      if (*status == 408) return DesktopErrorCode::Net2002;
      if (*status >= 500 && *status <= 599) return DesktopErrorCode::Cloud2101;
      return DesktopErrorCode::Cloud2102;
    case Kind::HttpStatus:
      // A detail that from_legacy_detail knows outranks the status: a 401 carrying one gets the
      // mapped code, not unauthorized_code.
      if (f.detail())
        if (auto mapped = contracts::desktop_fault::from_legacy_detail(*f.detail())) return *mapped;
      if (is_unauthorized(status)) return unauthorized_code;
      if (status == 408) return DesktopErrorCode::Net2002;
      return DesktopErrorCode::Cloud2101;
  }
  return DesktopErrorCode::Cloud2101;
}

}  // namespace

// Any error that is not a Timeout counts as Network. The detail stays empty; of the factories here
// only http_status fills it.
AuthHttpFailure AuthHttpFailure::from_request(const OrvaneError& error, std::optional<std::uint16_t> status) {
  Kind kind = error.kind() == OrvaneError::Kind::Timeout ? Kind::Timeout : Kind::Network;
  return {std::nullopt, OrvaneError::cloud_api("桌面认证网络请求失败: " + error_text(error)), status, kind};
}

AuthHttpFailure AuthHttpFailure::invalid_response(std::uint16_t status, std::string_view error_text) {
  return {std::nullopt, OrvaneError::cloud_api("桌面认证响应解析失败: " + std::string(error_text)), status,
          Kind::ResponseParse};
}

// Keeps the detail twice: alone, for the lookup in code_for, and inside the message. Label "X",
// status 401 and detail "bad" give "X 返回 401 Unauthorized: bad".
AuthHttpFailure AuthHttpFailure::http_status(std::uint16_t status, std::string_view detail, std::string_view label) {
  auto message = std::string(label) + " 返回 " + status_text(status) + ": " + std::string(detail);
  return {std::string(detail), OrvaneError::cloud_api(std::move(message)), status, Kind::HttpStatus};
}

// With no detail to look up, the fault's code follows from the status alone.
AuthHttpFailure AuthHttpFailure::status_only(std::uint16_t status, std::string_view label) {
  return {std::nullopt, OrvaneError::cloud_api(std::string(label) + " 返回 HTTP " + status_text(status)), status,
          Kind::HttpStatus};
}

// The text is taken over without a prefix, unlike in from_request, so the caller supplies the
// complete message.
AuthHttpFailure AuthHttpFailure::timeout(std::optional<std::uint16_t> status, std::string text) {
  return {std::nullopt, OrvaneError::timeout(std::move(text)), status, Kind::Timeout};
}

// Callable only on an rvalue, so a named failure needs std::move. The detail can influence the
// code, but only the code, source kind and status reach the fault.
ClientFaultV1 AuthHttpFailure::into_client_fault(std::string_view operation, DesktopErrorCode unauthorized_code) && {
  return command_fault(code_for(*this, unauthorized_code), operation, source_kind_of(kind_), status_);
}

// The table is built once, on the first call, which the language makes thread-safe; after that it
// is only read.
std::string status_text(std::uint16_t status) {
  // The registered reason phrases; a code outside them has none.
  static const std::map<std::uint16_t, std::string_view> kReasons = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  auto it = kReasons.find(status);
  return std::to_string(status) + " " + std::string(it == kReasons.end() ? "<unknown status code>" : it->second);
}

// The lock covers both the test and the build, so two first callers cannot build two clients. A
// throwing constructor leaves the pointer null. Callers get their own shared_ptr and use the
// client outside the lock.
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

// A string is returned as it is and the usable items of an array are joined with "; ". Anything
// else, an array without a usable item included, comes back as JSON text. The detail [{"loc":
// ["body", "email"], "msg": "required"}, "x"] gives "body.email: required; x", and [] gives "[]".
std::string extract_error_detail(const nlohmann::json& body) {
  if (!body.is_object()) return "unknown error";
  auto it = body.find("detail");
  if (it == body.end()) return "unknown error";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_array()) {
    std::string joined;
    // Tracks whether an item was added, which joined.empty() could not tell: an empty string in
    // the array counts as an item too.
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
      // An item without a string msg is passed over, even if it has a location.
      if (msg == item.end() || !msg->is_string()) continue;
      std::string location;
      if (auto loc = item.find("loc"); loc != item.end() && loc->is_array()) {
        // Array positions stay in the path: ["body", 0, "id"] becomes "body.0.id". Parts such as
        // booleans or fractions are left out.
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
  return it->dump();
}

// default_code holds for the kinds without a case below and for an Io error other than a time-out.
// Storage errors and time-outs keep their own codes whatever the caller passes.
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

ClientFaultV1 storage_write_fault(const OrvaneError& error, std::string_view operation) {
  return internal_command_fault(error, operation, DesktopErrorCode::Storage4103);
}

// Differs from storage_write_fault only in the fallback: a Storage error while saving tokens is
// still Storage4103 here.
ClientFaultV1 login_response_fault(const OrvaneError& error, std::string_view operation) {
  return internal_command_fault(error, operation, DesktopErrorCode::Cloud2102);
}

// Every fault made in this file passes through here, so a change to the phase or to the arguments
// left empty reaches them all.
ClientFaultV1 command_fault(DesktopErrorCode code, std::string_view operation, std::string_view source_kind,
                            std::optional<std::uint16_t> http_status) {
  return ClientFaultV1::for_operation_with_context(code, operation, source_kind, http_status, std::nullopt,
                                                   DesktopFaultPhase::Command, std::nullopt);
}

void record_api_result_and_maybe_report(orvane::bug_report::BugReporter& reporter, orvane::bug_report::ApiResultInput result) {
  reporter.record_api_result(std::move(result));
}

// start must be a steady_clock time taken before the call, as just before sending. A later one
// would give a negative count, which the cast to unsigned turns into a huge latency.
void record_exchange(orvane::bug_report::BugReporter* reporter, std::string_view method, std::string_view url,
                     std::chrono::steady_clock::time_point start, std::optional<std::uint16_t> status,
                     std::optional<std::string_view> error) {
  if (reporter == nullptr) return;
  orvane::bug_report::ApiResultInput result;
  result.method = std::string(method);
  result.endpoint = std::string(url);
  // Success depends on error and not on the status: a 200 with "response_invalid" is recorded as
  // failed, with its 200 kept.
  result.ok = !error;
  result.status_code = status;
  result.latency_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  if (error) result.error = std::string(*error);
  record_api_result_and_maybe_report(*reporter, std::move(result));
}

}  // namespace orvane::auth

/*
 * Turns back-end errors into fault records that carry a stable code, and reads and writes those
 * records as JSON. An OrvaneError is mapped to a code by code_for, which looks at the detail text
 * for cloud errors and at the system error code for IO errors. The code then goes to
 * for_operation_with_context, which makes the record with a fresh incident id and logs one event
 * under the same id. On the way back, deserialize checks the JSON member by member, and its
 * helpers report bad input by throwing JSON exceptions that it converts into a Serialization
 * error.
 */
#include "contracts/desktop_fault.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <utility>

#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/version.hpp"
#include "logging/logger.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace orvane::contracts::desktop_fault {

namespace {

// Given to the level check as well as to the log call, so the check answers for the same target
// the event is written to.
constexpr std::string_view kTarget = "orvane::contracts::desktop_fault";

// Indexed by the enumeration's value; the order is the declaration order.
constexpr std::array<std::string_view, 33> kCodeTexts{
    "OVX-AUTH-1005",    "OVX-AUTH-1006",    "OVX-AUTH-1008",    "OVX-NET-2001",     "OVX-NET-2002",
    "OVX-CLOUD-2101",   "OVX-CLOUD-2102",   "OVX-LLM-2201",     "OVX-LLM-2202",     "OVX-RUNTIME-3001",
    "OVX-RUNTIME-3002", "OVX-RUNTIME-3003", "OVX-AGENT-3101",   "OVX-AGENT-3102",   "OVX-AGENT-3103",
    "OVX-AGENT-3104",   "OVX-FILE-4001",    "OVX-FILE-4002",    "OVX-FILE-4003",    "OVX-FILE-4004",
    "OVX-STORAGE-4101", "OVX-STORAGE-4102", "OVX-STORAGE-4103", "OVX-STORAGE-4104", "OVX-UPDATE-5001",
    "OVX-UPDATE-5002",  "OVX-UPDATE-5003",  "OVX-UPDATE-5004",  "OVX-MCP-6001",     "OVX-MCP-6002",
    "OVX-MCP-6003",     "OVX-MCP-6004",     "OVX-CORE-9001",
};
// Core9001 has to stay the last enumerator for this count to hold: its value 32 plus 1 gives the
// 33 texts. A code inserted before it without a text stops the build, but two texts in swapped
// places would not be noticed here.
static_assert(kCodeTexts.size() == static_cast<std::size_t>(DesktopErrorCode::Core9001) + 1);

// Indexed by the value of DesktopFaultPhase, so a new phase needs its name at the same position.
constexpr std::array<std::string_view, 5> kPhaseNames{"startup", "command", "runtime", "update", "frontend"};

struct LegacyDetail {
  std::string_view detail;
  DesktopErrorCode code;
};

// Several details may share one code. They are compared byte for byte, so a detail that differs in
// case or punctuation finds no entry, and code_for then falls back to Cloud2101.
constexpr std::array<LegacyDetail, 8> kLegacyDetails{{
    {"web_login_required", DesktopErrorCode::Auth1005},
    {"refresh_token_revoked", DesktopErrorCode::Auth1006},
    {"invalid_refresh_token", DesktopErrorCode::Auth1006},
    {"refresh token 无效或已过期", DesktopErrorCode::Auth1006},
    {"该登录会话已失效\uFF0C请重新登录", DesktopErrorCode::Auth1006},
    {"invalid_email_or_password", DesktopErrorCode::Auth1008},
    {"email_or_password_invalid", DesktopErrorCode::Auth1008},
    {"email 或密码错误", DesktopErrorCode::Auth1008},
}};

// Lists every known text in the message and throws a JSON type error, the kind of exception
// deserialize catches. A value that is not a string is shown as its JSON text, so the number 7 is
// reported as `7`.
[[noreturn]] void throw_unknown_code(const nlohmann::json& j) {
  std::string expected;
  for (auto text : kCodeTexts) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", text);
  auto got = j.is_string() ? j.get_ref<const std::string&>() : j.dump();
  throw nlohmann::json::type_error::create(302, fmt::format("unknown variant `{}`, expected one of {}", got, expected),
                                           &j);
}

// Compares with the portable std::errc conditions, so a platform's own error numbers match through
// their category's mapping. Whatever fits none of them gets the general code Core9001.
DesktopErrorCode io_code(const std::error_code& code) {
  if (code == std::errc::no_such_file_or_directory) return DesktopErrorCode::File4002;
  if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted) {
    return DesktopErrorCode::File4001;
  }
  if (code == std::errc::timed_out) return DesktopErrorCode::Net2002;
  return DesktopErrorCode::Core9001;
}

DesktopErrorCode code_for(const OrvaneError& error) {
  using Kind = OrvaneError::Kind;
  // Each kind is listed and there is no default, which lets the compiler warn when a new kind is
  // left out. The return after the switch covers a value outside the enumeration.
  switch (error.kind()) {
    case Kind::Storage: return DesktopErrorCode::Storage4102;
    case Kind::LlmGateway: return DesktopErrorCode::Llm2201;
    // The detail text can sharpen the code here: "web_login_required" gives Auth1005, an unknown
    // text Cloud2101.
    case Kind::CloudApi: return from_legacy_detail(error.detail()).value_or(DesktopErrorCode::Cloud2101);
    case Kind::AuthSessionExpired: return DesktopErrorCode::Auth1006;
    case Kind::RuntimeUnavailable: return DesktopErrorCode::Runtime3001;
    case Kind::RuntimeDownload: return DesktopErrorCode::Runtime3002;
    case Kind::RuntimeIntegrity: return DesktopErrorCode::Runtime3003;
    case Kind::AgentAlreadyRunning: return DesktopErrorCode::Agent3101;
    case Kind::AgentStartFailed: return DesktopErrorCode::Agent3102;
    case Kind::Adapter: return DesktopErrorCode::File4003;
    case Kind::WriteActorClosed: return DesktopErrorCode::Storage4103;
    case Kind::Io: return io_code(error.io_code());
    case Kind::Timeout: return DesktopErrorCode::Net2002;
    case Kind::Serialization:
    case Kind::NodeExecution:
    case Kind::RuleEngine:
    case Kind::Config:
    case Kind::InvalidInput:
    case Kind::Validation:
    case Kind::SecurityViolation:
    case Kind::Internal:
    case Kind::Other: return DesktopErrorCode::Core9001;
  }
  return DesktopErrorCode::Core9001;
}

// One template serves both JSON types so that their keys and values cannot drift apart. The order
// of the assignments matters for ordered_json, which keeps insertion order. Whatever j held before
// is replaced, and an absent retry delay leaves its key out instead of writing null.
template <typename Json>
void write_fault(Json& j, const ClientFaultV1& fault) {
  j = Json::object();
  j["schemaVersion"] = fault.schema_version();
  j["code"] = as_str(fault.code());
  j["incidentId"] = fault.incident_id();
  if (auto retry = fault.retry_after_seconds()) j["retryAfterSeconds"] = *retry;
}

// An integer member within [0, max]; floats and negatives are refused.
std::uint64_t read_unsigned(const nlohmann::json& value, std::string_view key, std::uint64_t max,
                            std::string_view type_name) {
  // True for signed and unsigned integers alike. A number too large for 64 bits is parsed as a
  // float and so is refused here.
  if (!value.is_number_integer()) {
    throw nlohmann::json::type_error::create(
        302, fmt::format("invalid type for `{}`: {}, expected {}", key, value.type_name(), type_name), &value);
  }
  // The parser stores non-negative integers as unsigned, so a negative one fails the first test
  // and ends in the range error below. With a maximum of 255, 255 is returned and 256 is refused.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= max) return value.get<std::uint64_t>();
  throw nlohmann::json::out_of_range::create(
      406, fmt::format("invalid value for `{}`: integer `{}`, expected {}", key, value.dump(), type_name), &value);
}

// The reference points into the object passed in, which must outlive it. A member that is present
// but null is found and returned, so its type is left to the caller to check.
const nlohmann::json& required(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) {
    throw nlohmann::json::out_of_range::create(403, fmt::format("missing field `{}`", key), &object);
  }
  return *it;
}

}  // namespace

// The value is used as an index without a range check, so it must be a declared enumerator. The
// view refers to static text and may be kept.
std::string_view as_str(DesktopErrorCode code) { return kCodeTexts[static_cast<std::size_t>(code)]; }

std::optional<DesktopErrorCode> from_legacy_detail(std::string_view detail) {
  auto trimmed = util::trim_white_space(detail);
  for (const auto& entry : kLegacyDetails) {
    if (entry.detail == trimmed) return entry.code;
  }
  return std::nullopt;
}

void to_json(nlohmann::json& j, DesktopErrorCode code) { j = as_str(code); }
void to_json(nlohmann::ordered_json& j, DesktopErrorCode code) { j = as_str(code); }

// The inverse of as_str: the position found is the enumerator's value, so "OVX-AUTH-1008" at index
// 2 gives Auth1008.
std::optional<DesktopErrorCode> code_from_str(std::string_view text) {
  auto it = std::find(kCodeTexts.begin(), kCodeTexts.end(), text);
  if (it == kCodeTexts.end()) return std::nullopt;
  return static_cast<DesktopErrorCode>(it - kCodeTexts.begin());
}

// Leaves code untouched when it throws, as it does for a value that is not a string and for an
// unknown text.
void from_json(const nlohmann::json& j, DesktopErrorCode& code) {
  if (j.is_string()) {
    if (auto parsed = code_from_str(j.get_ref<const std::string&>())) {
      code = *parsed;
      return;
    }
  }
  throw_unknown_code(j);
}

std::string_view as_str(DesktopFaultPhase phase) { return kPhaseNames[static_cast<std::size_t>(phase)]; }

ClientFaultV1 ClientFaultV1::make(DesktopErrorCode code) { return {1, code, util::new_uuid_v4(), std::nullopt}; }

ClientFaultV1 ClientFaultV1::with_incident_id(DesktopErrorCode code, const boost::uuids::uuid& incident_id) {
  return {1, code, boost::uuids::to_string(incident_id), std::nullopt};
}

// The record is made first so that the event can carry its incident id. The operation, source
// kind, status, SQLite code, phase and elapsed time go to the event alone; the caller gets back
// the code and the id.
ClientFaultV1 ClientFaultV1::for_operation_with_context(DesktopErrorCode code, std::string_view operation,
                                                        std::string_view source_kind,
                                                        std::optional<std::uint16_t> http_status,
                                                        std::optional<std::int32_t> sqlite_code,
                                                        DesktopFaultPhase phase,
                                                        std::optional<std::uint64_t> elapsed_ms) {
  constexpr std::uint64_t kOneDayMs = 86'400'000;
  ClientFaultV1 fault = make(code);
  // With error logging off for this target the fields are not built, but the caller still gets a
  // complete record.
  if (logging::enabled(logging::Level::Error, kTarget)) {
    // Anything outside 100 to 599 is logged as 0, the same as an absent status: 404 stays 404, 700
    // becomes 0.
    std::uint16_t status = http_status && *http_status >= 100 && *http_status <= 599 ? *http_status : 0;
    // Absent and negative codes both become -1, which keeps them apart from a real code of 0.
    std::int32_t sqlite = sqlite_code && *sqlite_code >= 0 ? *sqlite_code : -1;
    // Capped at one day, so 90,000,000 ms is logged as 86,400,000; an absent time is logged as 0.
    std::uint64_t elapsed = elapsed_ms ? std::min(*elapsed_ms, kOneDayMs) : 0;
    // The incident id is a view into the fault's own string, so the fault has to stay alive and
    // unchanged until the log call is done.
    const std::array<logging::Field, 10> fields{{
        {"event", "desktop_structured_fault"},
        {"error_code", as_str(code)},
        {"incident_id", std::string_view(fault.incident_id_)},
        {"operation", operation},
        {"source_kind", source_kind},
        {"http_status", status},
        {"sqlite_code", sqlite},
        {"phase", as_str(phase)},
        {"elapsed_ms", elapsed},
        {"app_version", app::version()},
    }};
    logging::log(logging::Level::Error, kTarget, "desktop operation failed", fields);
  }
  return fault;
}

ClientFaultV1 ClientFaultV1::for_operation(DesktopErrorCode code, std::string_view operation,
                                           std::string_view source_kind, std::optional<std::uint16_t> http_status,
                                           std::optional<std::int32_t> sqlite_code) {
  return for_operation_with_context(code, operation, source_kind, http_status, sqlite_code,
                                    DesktopFaultPhase::Command, std::nullopt);
}

ClientFaultV1 ClientFaultV1::from_orvane_for_operation_with_codes(OrvaneError error, std::string_view operation,
                                                                  std::optional<std::uint16_t> http_status,
                                                                  std::optional<std::int32_t> sqlite_code) {
  // The category is static text, so it outlives the error released at return.
  return for_operation_with_context(code_for(error), operation, error.diagnostic_category(), http_status,
                                    sqlite_code, DesktopFaultPhase::Command, std::nullopt);
}

ClientFaultV1 ClientFaultV1::from_orvane_for_operation(OrvaneError error, std::string_view operation) {
  return from_orvane_for_operation_with_codes(std::move(error), operation, std::nullopt, std::nullopt);
}

// Uses ordered_json because the plain json type sorts its keys, which would put code ahead of
// schemaVersion.
std::string ClientFaultV1::serialize() const {
  nlohmann::ordered_json j;
  write_fault(j, *this);
  return j.dump();
}

Result<ClientFaultV1> ClientFaultV1::deserialize(std::string_view json_text) {
  try {
    std::set<std::string, std::less<>> seen;
    std::optional<std::string> repeated;
    // A parsed object keeps only the last of repeated keys, so they are caught
    // while parsing; depth 1 holds the keys of the top-level object.
    nlohmann::json::parser_callback_t watch_keys = [&](int depth, nlohmann::json::parse_event_t event,
                                                       nlohmann::json& parsed) {
      if (event == nlohmann::json::parse_event_t::key && depth == 1 && !repeated) {
        const auto& key = parsed.get_ref<const std::string&>();
        if (!seen.insert(key).second) repeated = key;
      }
      // Keeps the value just parsed; false would drop it from the result.
      return true;
    };
    auto root = nlohmann::json::parse(json_text, watch_keys);
    // Applies to any top-level key, also one that is otherwise ignored. Malformed JSON has already
    // thrown by now, so it is reported ahead of a repeated key.
    if (repeated) return fail(OrvaneError::serialization(fmt::format("duplicate field `{}`", *repeated)));
    if (!root.is_object()) {
      return fail(OrvaneError::serialization(
          fmt::format("invalid type: {}, expected struct ClientFaultV1", root.type_name())));
    }

    auto version = read_unsigned(required(root, "schemaVersion"), "schemaVersion",
                                 std::numeric_limits<std::uint8_t>::max(), "u8");
    // Goes through from_json above, so an unknown code text throws and ends in the catch below.
    auto code = required(root, "code").get<DesktopErrorCode>();
    const auto& incident = required(root, "incidentId");
    if (!incident.is_string()) {
      return fail(OrvaneError::serialization(
          fmt::format("invalid type for `incidentId`: {}, expected a string", incident.type_name())));
    }
    std::optional<std::uint32_t> retry;
    // The limit handed to read_unsigned makes the narrowing cast lossless.
    if (auto it = root.find("retryAfterSeconds"); it != root.end() && !it->is_null()) {
      retry = static_cast<std::uint32_t>(
          read_unsigned(*it, "retryAfterSeconds", std::numeric_limits<std::uint32_t>::max(), "u32"));
    }
    return ClientFaultV1{static_cast<std::uint8_t>(version), code, incident.get<std::string>(), retry};
  } catch (const nlohmann::json::exception& e) {
    // Syntax errors, missing members, wrong types and numbers out of range all meet here.
    // Exceptions of other types, such as a failed allocation, pass through to the caller.
    return fail(OrvaneError::serialization(e.what()));
  }
}

void to_json(nlohmann::json& j, const ClientFaultV1& fault) { write_fault(j, fault); }
void to_json(nlohmann::ordered_json& j, const ClientFaultV1& fault) { write_fault(j, fault); }

}  // namespace orvane::contracts::desktop_fault

// Stable fault codes and the client fault record: what the page receives in
// place of any back-end text when a command fails. The record carries only a
// schema version, a code, an incident id and an optional retry delay; the
// technical context of a failure goes solely into the one structured log event
// that shares the record's incident id, so a quoted reference leads support to
// the log lines. Code texts are fixed and are the only serialised form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/uuid/uuid.hpp>
#include <fmt/core.h>
#include <nlohmann/json_fwd.hpp>

#include "contracts/error.hpp"

namespace orvane::contracts::desktop_fault {

enum class DesktopErrorCode : std::uint8_t {
  Auth1005, Auth1006, Auth1008,
  Net2001, Net2002,
  Cloud2101, Cloud2102,
  Llm2201, Llm2202,
  Runtime3001, Runtime3002, Runtime3003,
  Agent3101, Agent3102, Agent3103, Agent3104,
  File4001, File4002, File4003, File4004,
  Storage4101, Storage4102, Storage4103, Storage4104,
  Update5001, Update5002, Update5003, Update5004,
  Mcp6001, Mcp6002, Mcp6003, Mcp6004,
  Core9001,
};

// The code text, e.g. "OVX-CORE-9001"; also the display form through fmt.
std::string_view as_str(DesktopErrorCode code);
// Exactly one of the 33 code texts (case-sensitive, no trimming).
std::optional<DesktopErrorCode> code_from_str(std::string_view text);

// Maps the free-text details of cloud error answers (trimmed of Unicode white
// space, then matched exactly); nothing for any other text.
std::optional<DesktopErrorCode> from_legacy_detail(std::string_view detail);

// Reading refuses every text but the 33 code texts with an unknown-variant
// error that lists them.
void to_json(nlohmann::json& j, DesktopErrorCode code);
void to_json(nlohmann::ordered_json& j, DesktopErrorCode code);
void from_json(const nlohmann::json& j, DesktopErrorCode& code);

enum class DesktopFaultPhase : std::uint8_t { Startup, Command, Runtime, Update, Frontend };

std::string_view as_str(DesktopFaultPhase phase);

class ClientFaultV1 {
 public:
  // Fresh incident id, no log event.
  static ClientFaultV1 make(DesktopErrorCode code);
  // Rebuilds a stored fault; no log event.
  static ClientFaultV1 with_incident_id(DesktopErrorCode code, const boost::uuids::uuid& incident_id);
  // Fresh incident id and one "desktop_structured_fault" error event.
  static ClientFaultV1 for_operation_with_context(DesktopErrorCode code, std::string_view operation,
                                                  std::string_view source_kind,
                                                  std::optional<std::uint16_t> http_status,
                                                  std::optional<std::int32_t> sqlite_code, DesktopFaultPhase phase,
                                                  std::optional<std::uint64_t> elapsed_ms);
  static ClientFaultV1 for_operation(DesktopErrorCode code, std::string_view operation, std::string_view source_kind,
                                     std::optional<std::uint16_t> http_status,
                                     std::optional<std::int32_t> sqlite_code);
  // Code and source kind come from the error, which is consumed; its texts
  // reach neither the record nor the event.
  static ClientFaultV1 from_orvane_for_operation_with_codes(OrvaneError error, std::string_view operation,
                                                            std::optional<std::uint16_t> http_status,
                                                            std::optional<std::int32_t> sqlite_code);
  static ClientFaultV1 from_orvane_for_operation(OrvaneError error, std::string_view operation);

  // Compact JSON text, keys in the order schemaVersion, code, incidentId,
  // then retryAfterSeconds only when present.
  std::string serialize() const;
  // Strict reading: the three first keys required, retryAfterSeconds optional
  // (null = absent), unknown keys ignored, a repeated key refused.
  static Result<ClientFaultV1> deserialize(std::string_view json_text);

  std::uint8_t schema_version() const { return schema_version_; }
  DesktopErrorCode code() const { return code_; }
  const std::string& incident_id() const { return incident_id_; }
  std::optional<std::uint32_t> retry_after_seconds() const { return retry_after_seconds_; }

  friend bool operator==(const ClientFaultV1&, const ClientFaultV1&) = default;

 private:
  ClientFaultV1(std::uint8_t schema_version, DesktopErrorCode code, std::string incident_id,
                std::optional<std::uint32_t> retry_after_seconds)
      : schema_version_(schema_version),
        code_(code),
        incident_id_(std::move(incident_id)),
        retry_after_seconds_(retry_after_seconds) {}

  std::uint8_t schema_version_;
  DesktopErrorCode code_;
  std::string incident_id_;
  std::optional<std::uint32_t> retry_after_seconds_;
};

// The same keys and values as serialize(); an ordered_json keeps their order.
void to_json(nlohmann::json& j, const ClientFaultV1& fault);
void to_json(nlohmann::ordered_json& j, const ClientFaultV1& fault);

}  // namespace orvane::contracts::desktop_fault

template <>
struct fmt::formatter<orvane::contracts::desktop_fault::DesktopErrorCode> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(orvane::contracts::desktop_fault::DesktopErrorCode code, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(as_str(code), ctx);
  }
};

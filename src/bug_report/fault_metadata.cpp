/*
 * Turns the loose JSON fields of a log event into a checked DesktopFaultMetadata, and writes such
 * a record back as a small JSON object. extract_desktop_fault_metadata filters on the event name,
 * then requires the error code, incident id, operation and source kind; if one of them fails, the
 * whole event is dropped. The remaining values are optional, and a bad one costs only itself. The
 * readers underneath answer nullopt alike for a missing, mistyped or out-of-range value, so their
 * callers need a single check.
 */
#include "bug_report/fault_metadata.hpp"

#include "contracts/desktop_fault.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "bug_report/sanitize.hpp"
#include "util/ascii.hpp"

namespace orvane::bug_report {

namespace {

constexpr std::array<std::string_view, 4> kFaultEvents{
    "desktop_structured_fault", "desktop_macos_reopen_failed", "desktop_startup_window_timeout",
    "desktop_startup_window_show_failed"};

constexpr std::array<std::string_view, 5> kPhases{"startup", "command", "runtime", "update", "frontend"};

// Spelled out as ASCII ranges because std::isalnum depends on the locale.
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// `max` applies to the bytes left after trimming. One character outside the letters, digits and
// `extra` rejects the whole text; nothing is stripped out to make it fit.
std::optional<std::string> accept_chars(std::string_view text, std::size_t max, std::string_view extra) {
  text = trim_white_space(text);
  if (text.empty() || text.size() > max) return std::nullopt;
  for (char c : text) {
    if (!is_alnum(c) && extra.find(c) == std::string_view::npos) return std::nullopt;
  }
  return std::string(text);
}

// The sign is taken off by hand because std::from_chars does not accept a leading "+"; a minus is
// put back before the conversion. So "+42" gives 42 and "-7" gives -7 for a signed T, while "--7",
// "1.5" and a value too large for T give nothing.
template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
  text = trim_white_space(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::string digits = negative ? "-" + std::string(text) : std::string(text);
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The pointer refers into `fields` and is valid only as long as that object lives unchanged.
const nlohmann::json* member(const nlohmann::json& fields, std::string_view name) {
  if (!fields.is_object()) return nullptr;
  auto it = fields.find(name);
  return it == fields.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const nlohmann::json& fields, std::string_view name) {
  const auto* value = member(fields, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace

std::optional<std::string> parse_uuid(std::string_view text) {
  if (text.starts_with("urn:uuid:")) text.remove_prefix(9);
  else if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  std::string hex;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      // One comparison rejects both a hyphen in the wrong place and a missing hyphen.
      if (hyphen_place != (text[i] == '-')) return std::nullopt;
      if (!hyphen_place) hex.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    hex = text;
  } else {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < 32; ++i) {
    int v = util::hex_value(hex[i]);
    if (v < 0) return std::nullopt;
    // Here `i` counts digits only: 8, 12, 16 and 20 are the text positions 8, 13, 18 and 23 less
    // the hyphens before each.
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back("0123456789abcdef"[v]);
  }
  return out;
}


std::optional<std::string> safe_diagnostic_identifier(std::string_view text) { return accept_chars(text, 96, "._:-"); }

std::optional<std::string> safe_app_version(std::string_view text) { return accept_chars(text, 64, ".+_-"); }

std::optional<std::string> safe_desktop_fault_phase(std::string_view text) {
  text = trim_white_space(text);
  if (std::find(kPhases.begin(), kPhases.end(), text) == kPhases.end()) return std::nullopt;
  return std::string(text);
}

std::optional<std::int64_t> diagnostic_number(const nlohmann::json& fields, std::string_view name) {
  const auto* value = member(fields, name);
  if (value == nullptr) return std::nullopt;
  // The unsigned case must come first, since is_number_integer is also true for unsigned values
  // and reading one above the signed maximum as int64 would change it. Floating-point numbers
  // match no branch and read as absent.
  if (value->is_number_unsigned()) {
    auto v = value->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_string()) return parse_decimal<std::int64_t>(value->get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<std::uint64_t> diagnostic_nonnegative_number(const nlohmann::json& fields) {
  const auto* value = member(fields, "elapsed_ms");
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // Only signed storage reaches this branch, so the sign has to be checked before the cast.
  if (value->is_number_integer()) {
    auto v = value->get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  if (value->is_string()) {
    std::string_view text = trim_white_space(value->get_ref<const std::string&>());
    if (text.starts_with('-')) return std::nullopt;
    return parse_decimal<std::uint64_t>(text);
  }
  return std::nullopt;
}

bool is_desktop_fault_code(std::string_view code) {
  return contracts::desktop_fault::code_from_str(code).has_value();
}

std::optional<DesktopFaultMetadata> extract_desktop_fault_metadata(const nlohmann::json& fields) {
  auto event = string_member(fields, "event");
  // The event name must match exactly; unlike the fields below, it is not trimmed.
  if (!event || std::find(kFaultEvents.begin(), kFaultEvents.end(), *event) == kFaultEvents.end()) {
    return std::nullopt;
  }
  DesktopFaultMetadata out;
  auto code = string_member(fields, "error_code");
  if (!code || !is_desktop_fault_code(trim_white_space(*code))) return std::nullopt;
  out.error_code = std::string(trim_white_space(*code));
  auto incident = string_member(fields, "incident_id");
  // Trimmed here because parse_uuid does not do it.
  auto uuid = incident ? parse_uuid(trim_white_space(*incident)) : std::nullopt;
  if (!uuid) return std::nullopt;
  out.incident_id = std::move(*uuid);
  auto operation = string_member(fields, "operation");
  auto safe_operation = operation ? safe_diagnostic_identifier(*operation) : std::nullopt;
  if (!safe_operation) return std::nullopt;
  out.operation = std::move(*safe_operation);
  auto source = string_member(fields, "source_kind");
  auto safe_source = source ? safe_diagnostic_identifier(*source) : std::nullopt;
  if (!safe_source) return std::nullopt;
  out.source_kind = std::move(*safe_source);
  auto phase = string_member(fields, "phase");
  // A missing or unknown phase becomes "command" instead of dropping the fault.
  out.phase = phase ? safe_desktop_fault_phase(*phase).value_or("command") : "command";
  // Long times are clamped, not discarded: 90,000,000 ms is stored as 86,400,000 ms, which is 24
  // hours.
  if (auto elapsed = diagnostic_nonnegative_number(fields)) out.elapsed_ms = std::min(*elapsed, kElapsedCapMs);
  if (auto version = string_member(fields, "app_version")) out.app_version = safe_app_version(*version);
  // The range check also guarantees that the value fits the 16-bit field; a status outside it
  // leaves the field empty.
  if (auto status = diagnostic_number(fields, "http_status"); status && *status >= 100 && *status <= 599) {
    out.http_status = static_cast<std::uint16_t>(*status);
  }
  // The upper bound is the largest 32-bit signed integer, so the cast loses nothing.
  if (auto sqlite = diagnostic_number(fields, "sqlite_code"); sqlite && *sqlite >= 0 && *sqlite <= 2'147'483'647) {
    out.sqlite_code = static_cast<std::int32_t>(*sqlite);
  }
  return out;
}

// The event is written as "desktop_structured_fault" whichever accepted event the metadata came
// from, as the struct does not keep the name.
nlohmann::json desktop_fault_log_fields(const DesktopFaultMetadata& metadata, std::string_view fallback_version) {
  // The fallback must pass the same version check as a reported one; if it fails too, "unknown" is
  // written, so app_version is always present.
  std::string version = metadata.app_version ? *metadata.app_version : safe_app_version(fallback_version).value_or("unknown");
  nlohmann::json out = {{"event", "desktop_structured_fault"},   {"incident_id", metadata.incident_id},
                        {"error_code", metadata.error_code},     {"operation", metadata.operation},
                        {"source_kind", metadata.source_kind},   {"phase", metadata.phase},
                        {"app_version", version}};
  // Absent optionals are left out of the object, not written as null.
  if (metadata.elapsed_ms) out["elapsed_ms"] = *metadata.elapsed_ms;
  if (metadata.http_status) out["http_status"] = *metadata.http_status;
  if (metadata.sqlite_code) out["sqlite_code"] = *metadata.sqlite_code;
  return out;
}

}  // namespace orvane::bug_report

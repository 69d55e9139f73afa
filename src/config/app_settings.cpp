/*
 * Converts the settings record to and from JSON, driven by one table that pairs each key with a
 * member of the record. Reads from text and from parsed JSON meet in read_value, which picks the
 * object or the array form; both start from fresh defaults and overwrite them field by field.
 * Writing walks the same table, so its order sets the order of the written keys and the positions
 * of the array form. A failed read gives an error and no partly filled record.
 */
#include "config/app_settings.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <type_traits>
#include <variant>
#include <vector>

#include "util/json_reader.hpp"
#include "util/uuid.hpp"

namespace orvane::config::settings {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

using Member = std::variant<std::uint64_t AppSettings::*, std::uint32_t AppSettings::*, std::string AppSettings::*,
                            std::optional<std::string> AppSettings::*, std::optional<std::int64_t> AppSettings::*,
                            bool AppSettings::*, chat::ChatPermissionMode AppSettings::*>;

struct Field {
  std::string_view name;
  // The alternative held here is the field's type, so reading and writing need no separate type
  // tag. A member of a new type needs a new alternative in Member.
  Member member;
  // A missing key fails the read; otherwise it keeps the new record's value.
  bool required;
};

// Must match the rows below: more rows do not compile, and fewer leave blank entries with a null
// member pointer. The text in invalid_length repeats the number.
constexpr std::size_t kFieldCount = 26;

// The order is part of the format, since the array form reads by position: index 2 is locale and
// index 25 is max_concurrent_nodes. A row inserted in between shifts the meaning of the later
// elements.
const std::array<Field, kFieldCount> kFields = {{
    {"settings_revision", &AppSettings::settings_revision, false},
    {"install_id", &AppSettings::install_id, false},
    {"locale", &AppSettings::locale, true},
    {"currency", &AppSettings::currency, true},
    {"date_format", &AppSettings::date_format, true},
    {"number_separator", &AppSettings::number_separator, true},
    {"decimal_separator", &AppSettings::decimal_separator, true},
    {"orvane_proxy_url", &AppSettings::orvane_proxy_url, false},
    {"device_token", &AppSettings::device_token, false},
    {"refresh_token", &AppSettings::refresh_token, false},
    {"access_token_expires_at", &AppSettings::access_token_expires_at, false},
    {"auth_session_expires_at", &AppSettings::auth_session_expires_at, false},
    {"user_email", &AppSettings::user_email, false},
    {"user_id", &AppSettings::user_id, false},
    {"display_name", &AppSettings::display_name, false},
    {"display_name_confirmed_at", &AppSettings::display_name_confirmed_at, false},
    {"onboarding_completed", &AppSettings::onboarding_completed, false},
    {"post_signup_onboarding_required", &AppSettings::post_signup_onboarding_required, false},
    {"post_signup_onboarding_completed", &AppSettings::post_signup_onboarding_completed, false},
    {"onboarding_role", &AppSettings::onboarding_role, false},
    {"onboarding_primary_use_case", &AppSettings::onboarding_primary_use_case, false},
    {"onboarding_project_source", &AppSettings::onboarding_project_source, false},
    {"onboarding_first_action", &AppSettings::onboarding_first_action, false},
    {"auto_process_on_file_drop", &AppSettings::auto_process_on_file_drop, true},
    {"agent_permission_mode", &AppSettings::agent_permission_mode, false},
    {"max_concurrent_nodes", &AppSettings::max_concurrent_nodes, true},
}};

constexpr std::string_view kExpected = "struct AppSettings";

// Lets the visitors below choose the optional branch at compile time, where each member type needs
// different code.
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The visitor is compiled once per member type. Null clears an optional member; for the other
// types it goes to their reader like any other value.
Result<void> read_field(const json& value, AppSettings& settings, const Field& field) {
  return std::visit(
      [&](auto member) -> Result<void> {
        // A reference into the record, so the assignments below change the caller's settings
        // directly.
        auto& target = settings.*member;
        using T = std::remove_reference_t<decltype(target)>;
        if constexpr (IsOptional<T>::value) {
          if (value.is_null()) {
            target.reset();
            return {};
          }
          auto read = util::read_as<typename T::value_type>(value);
          if (!read) return fail(read.error());
          target = std::move(*read);
          return {};
        } else if constexpr (std::is_same_v<T, chat::ChatPermissionMode>) {
          auto mode = chat::read_permission_mode(value);
          if (!mode) return fail(mode.error());
          target = *mode;
          return {};
        } else {
          return util::read_into(value, target);
        }
      },
      field.member);
}

void write_field(ordered_json& out, const AppSettings& settings, const Field& field) {
  std::visit(
      [&](auto member) {
        const auto& value = settings.*member;
        using T = std::remove_cvref_t<decltype(value)>;
        if constexpr (IsOptional<T>::value) {
          // An empty optional is written as null and not left out, so the key set is the same for
          // every record.
          out[field.name] = value ? ordered_json(*value) : ordered_json(nullptr);
        } else if constexpr (std::is_same_v<T, chat::ChatPermissionMode>) {
          out[field.name] = chat::as_str(value);
        } else {
          out[field.name] = value;
        }
      },
      field.member);
}

// For 27 elements the text reads "invalid length 27, expected struct AppSettings with 26
// elements".
OrvaneError invalid_length(std::size_t length) {
  return OrvaneError::serialization("invalid length " + std::to_string(length) + ", expected " +
                                    std::string(kExpected) + " with 26 elements");
}

// `keys` lists the object's keys in the order they were written, a repeated
// key as often as it occurs.
Result<AppSettings> read_object(const json& object, const std::vector<std::string>& keys) {
  // Keys that do not occur keep these values. A record without install_id therefore gets a new
  // random one on each read.
  AppSettings settings = AppSettings::defaults();
  std::array<bool, kFieldCount> seen{};
  for (const auto& key : keys) {
    std::size_t index = 0;
    while (index < kFieldCount && kFields[index].name != key) ++index;
    // Unknown keys are skipped before the repeat check, so a repeated unknown key is accepted too.
    if (index == kFieldCount) continue;
    // The object holds one value per key, so a repeat shows up in the key list alone.
    if (seen[index]) return fail(OrvaneError::serialization("duplicate field `" + key + "`"));
    seen[index] = true;
    if (auto read = read_field(object.at(key), settings, kFields[index]); !read) return fail(read.error());
  }
  // Checked after all present keys were read, so a wrong type is reported ahead of a missing key,
  // and of several missing keys the first in table order is named.
  for (std::size_t i = 0; i < kFieldCount; ++i)
    if (!seen[i] && kFields[i].required) return fail(util::FieldReader::missing_field(kFields[i].name));
  return settings;
}

// A short array fails at the first required position it does not reach. The last field is
// required, so 25 elements fail at index 25 and in effect exactly 26 are accepted.
Result<AppSettings> read_array(const json& array) {
  if (array.size() > kFieldCount) return fail(invalid_length(array.size()));
  AppSettings settings = AppSettings::defaults();
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (i < array.size()) {
      if (auto read = read_field(array[i], settings, kFields[i]); !read) return fail(read.error());
    } else if (kFields[i].required) {
      return fail(invalid_length(array.size()));
    }
  }
  return settings;
}

Result<AppSettings> read_value(const json& value, const std::vector<std::string>& keys) {
  if (value.is_object()) return read_object(value, keys);
  if (value.is_array()) return read_array(value);
  // Reached by values that are neither object nor array. The error is taken without a check, which
  // relies on the reader refusing such a value.
  auto wrong = util::FieldReader::of(value, kExpected);
  return fail(wrong.error());
}

}  // namespace

// Fills the two fields whose start values are computed; a plainly constructed AppSettings has both
// empty.
AppSettings AppSettings::defaults() {
  AppSettings settings;
  settings.install_id = install_id_default();
  settings.orvane_proxy_url = orvane_proxy_url_default();
  return settings;
}

std::string install_id_default() { return util::new_uuid_v4(); }

std::string orvane_proxy_url_default() { return "https://api.orvanix.com"; }

ordered_json write_json(const AppSettings& settings) {
  // The ordered type keeps insertion order, where plain json would sort the keys by name.
  ordered_json out = ordered_json::object();
  for (const auto& field : kFields) write_field(out, settings, field);
  return out;
}

Result<std::string> write_json_text(const AppSettings& settings) {
  // dump throws on invalid UTF-8; catching it here lets callers deal with a Result alone.
  try {
    return write_json(settings).dump();
  } catch (const json::exception& e) {
    return fail(OrvaneError::serialization(e.what()));
  }
}

// Parsed JSON has already merged repeated keys, so the duplicate check cannot fire on this path.
// The keys come in sorted order, which decides which of several bad fields is reported.
Result<AppSettings> read_json(const json& value) {
  std::vector<std::string> keys;
  if (value.is_object())
    for (const auto& item : value.items()) keys.push_back(item.key());
  return read_value(value, keys);
}

Result<AppSettings> read_json_text(std::string_view text) {
  // The parsed object keeps one value per key, so the top-level keys are
  // recorded as they stream past: their order, and any repeat.
  std::vector<std::string> keys;
  auto value = util::parse_watched(text, [&](int depth, json::parse_event_t event, json& parsed) {
    // Depth 1 means keys of the outermost object: {"a":{"b":1}} records a but not b. With locale
    // written twice the list holds it twice, and read_object rejects the second.
    if (event == json::parse_event_t::key && depth == 1) keys.push_back(parsed.get<std::string>());
    return true;
  });
  if (!value) return fail(std::move(value.error()));
  return read_value(*value, keys);
}

}  // namespace orvane::config::settings

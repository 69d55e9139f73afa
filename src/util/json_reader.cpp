/*
 * Turns JSON text into values and values into typed fields, with one style of error message
 * throughout. parse_strict and parse_watched produce the JSON value, the FieldReader factories
 * check its outer shape, and find locates each field for the read_into overloads to convert. A
 * record may arrive as an object or, through strict and lenient, as an array whose items follow
 * the order of the field list. Problems with the data are returned as serialization errors.
 */
#include "util/json_reader.hpp"

#include "util/json_describe.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

namespace orvane::util {

namespace {

using nlohmann::json;

}  // namespace

// Strings and numbers are shown through dump, so a string appears quoted and escaped. Arrays and
// objects are named by kind only, which keeps messages short.
std::string describe_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case json::value_t::string:
      return "string " + value.dump();
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

OrvaneError invalid_type(const json& value, std::string_view expected) {
  return OrvaneError::serialization("invalid type: " + describe_value(value) + ", expected " + std::string(expected));
}

namespace {

OrvaneError invalid_value(const json& value, std::string_view expected) {
  return OrvaneError::serialization("invalid value: " + describe_value(value) + ", expected " + std::string(expected));
}

// Reads either stored form of integer and range-checks it before the cast, so nothing wraps. On
// failure `out` is left untouched. Floats are refused even when whole, such as 3.0.
template <typename Int>
Result<void> read_integer(const json& value, Int& out, std::string_view expected) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return fail(invalid_value(value, expected));
    out = static_cast<Int>(v);
    return {};
  }
  // Parsed text keeps non-negative numbers unsigned, but values built in code
  // hold them signed, so both signs arrive here.
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    // Comparing as unsigned is sound once v is known not to be negative, and it lets the limit of
    // uint64_t take part. A negative value needs a signed target whose minimum it does not pass:
    // -129 does not fit an 8-bit one.
    bool fits = v >= 0 ? static_cast<std::uint64_t>(v) <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())
                       : std::is_signed_v<Int> && v >= static_cast<std::int64_t>(std::numeric_limits<Int>::min());
    if (!fits) return fail(invalid_value(value, expected));
    out = static_cast<Int>(v);
    return {};
  }
  return fail(invalid_type(value, expected));
}

}  // namespace

// Cuts the library's bracketed tag, so "[json.exception.parse_error.101] parse error" becomes
// "parse error". Other text is returned whole.
std::string parse_error_text(const std::exception& error) {
  std::string what = error.what();
  if (auto tag_end = what.find("] "); what.starts_with("[json.exception") && tag_end != std::string::npos)
    what.erase(0, tag_end + 2);
  return what;
}

// Refuses repeated keys, which the library would otherwise accept without a word. Keys are
// compared within one object only, so {"a":{"a":1}} passes and {"a":1,"a":2} fails.
Result<json> parse_strict(std::string_view text) {
  // One key set per open object; the innermost open container at a key event
  // is always an object.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      case json::parse_event_t::key: {
        auto& key = parsed.get_ref<const std::string&>();
        // insert reports false when the key was already there. Only the first repeat is kept for
        // the message.
        if (!open_objects.back().insert(key).second && !duplicate) duplicate = key;
        break;
      }
      default:
        break;
    }
    // True keeps the element; false would drop it from the parsed result.
    return true;
  };
  auto value = parse_watched(text, watch);
  // A syntax error takes precedence over a duplicate seen before it.
  if (value && duplicate) return fail(OrvaneError::serialization("duplicate field `" + *duplicate + "`"));
  return value;
}

// Runs the parser with the caller's callback, which may observe or drop elements, and turns a
// parse error into a returned one.
Result<json> parse_watched(std::string_view text, const json::parser_callback_t& watch) {
  try {
    return json::parse(text.begin(), text.end(), watch);
  } catch (const json::parse_error& e) {
    return fail(OrvaneError::serialization(parse_error_text(e)));
  }
}

Result<void> read_into(const json& value, bool& out) {
  if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
  out = value.get<bool>();
  return {};
}

Result<void> read_into(const json& value, std::string& out) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  out = value.get<std::string>();
  return {};
}

Result<void> read_into(const json& value, std::int32_t& out) { return read_integer(value, out, "i32"); }
Result<void> read_into(const json& value, std::int64_t& out) { return read_integer(value, out, "i64"); }
Result<void> read_into(const json& value, std::uint8_t& out) { return read_integer(value, out, "u8"); }
Result<void> read_into(const json& value, std::uint16_t& out) { return read_integer(value, out, "u16"); }
Result<void> read_into(const json& value, std::uint32_t& out) { return read_integer(value, out, "u32"); }
Result<void> read_into(const json& value, std::uint64_t& out) { return read_integer(value, out, "u64"); }

// Integers are accepted too, so 5 reads as 5.0. Those beyond 53 bits may be rounded.
Result<void> read_into(const json& value, double& out) {
  if (!value.is_number()) return fail(invalid_type(value, "f64"));
  out = value.get<double>();
  return {};
}

Result<void> read_into(const json& value, json& out) {
  out = value;
  return {};
}

// The members arrive in the sorted order of the source value, since the order of the original text
// is already lost.
Result<void> read_into(const json& value, nlohmann::ordered_json& out) {
  out = nlohmann::ordered_json(value);
  return {};
}

// Replaces what `out` held. If an item is not a string, the items before it stay in `out`, so
// callers must not use it after a failure.
Result<void> read_into(const json& value, std::vector<std::string>& out) {
  if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
  out.clear();
  out.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) return fail(invalid_type(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return {};
}

Result<void> read_into(const json& value, std::map<std::string, std::string>& out) {
  if (!value.is_object()) return fail(invalid_type(value, "a map"));
  out.clear();
  for (const auto& [key, item] : value.items()) {
    // The error describes the offending member's value but does not name its key.
    if (!item.is_string()) return fail(invalid_type(item, "a string"));
    out.emplace(key, item.get<std::string>());
  }
  return {};
}

// With names a and b the text ends "expected one of `a`, `b`"; with a alone it ends "expected
// `a`".
OrvaneError unknown_variant(std::string_view text, std::span<const std::string_view> names) {
  std::string message = "unknown variant `" + std::string(text) + "`, expected ";
  if (names.empty()) return OrvaneError::serialization(message + "no variants");
  message += names.size() == 1 ? "`" : "one of `";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) message += "`, `";
    message += names[i];
  }
  return OrvaneError::serialization(message + "`");
}

// Accepts objects only and does not look at their keys.
Result<FieldReader> FieldReader::of(const json& value, std::string_view expected) {
  if (!value.is_object()) return fail(invalid_type(value, expected));
  return FieldReader(value);
}

namespace {

OrvaneError invalid_length(std::size_t size, std::string_view expected, std::size_t fields) {
  return OrvaneError::serialization(
      fmt::format("invalid length {}, expected {} with {} element{}", size, expected, fields, fields == 1 ? "" : "s"));
}

}  // namespace

// An array may be shorter than the field list but not longer; find treats the missing tail as
// absent fields. An object with a key outside the list is refused, naming the first such key in
// sorted order.
Result<FieldReader> FieldReader::strict(const json& value, std::string_view expected,
                                        std::span<const std::string_view> fields) {
  if (value.is_array()) {
    if (value.size() > fields.size()) return fail(invalid_length(value.size(), expected, fields.size()));
    return FieldReader(value, expected, fields);
  }
  if (!value.is_object()) return fail(invalid_type(value, expected));
  for (const auto& [key, member] : value.items()) {
    if (std::find(fields.begin(), fields.end(), key) == fields.end()) return fail(unknown_field(key, fields));
  }
  return FieldReader(value, expected, fields);
}

// Differs from strict both ways: unknown object keys are ignored, but an array must have exactly
// as many items as there are fields.
Result<FieldReader> FieldReader::lenient(const json& value, std::string_view expected,
                                         std::span<const std::string_view> fields) {
  if (value.is_array() && value.size() != fields.size())
    return fail(invalid_length(value.size(), expected, fields.size()));
  if (!value.is_array() && !value.is_object()) return fail(invalid_type(value, expected));
  return FieldReader(value, expected, fields);
}

OrvaneError FieldReader::missing_field(std::string_view key) {
  return OrvaneError::serialization("missing field `" + std::string(key) + "`");
}

OrvaneError FieldReader::unknown_field(std::string_view key, std::span<const std::string_view> fields) {
  std::string text = "unknown field `" + std::string(key) + "`, ";
  if (fields.empty()) return OrvaneError::serialization(text + "there are no fields");
  text += fields.size() == 1 ? "expected " : "expected one of ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) text += ", ";
    text += "`" + std::string(fields[i]) + "`";
  }
  return OrvaneError::serialization(text);
}

// For a required field that find did not locate. An array has no keys to name, so its length is
// reported instead.
OrvaneError FieldReader::absent_required(std::string_view key) const {
  if (object_->is_array()) return invalid_length(object_->size(), expected_, fields_.size());
  return missing_field(key);
}

// In array form the key's place in the field list is the item's index: with fields a and b, "b" is
// item 1, and null is returned if the array has only one item. The pointer leads into the JSON
// value itself, so it is good only while that value lives unchanged.
const json* FieldReader::find(std::string_view key) const {
  if (object_->is_array()) {
    auto at = std::find(fields_.begin(), fields_.end(), key);
    auto index = static_cast<std::size_t>(at - fields_.begin());
    return at == fields_.end() || index >= object_->size() ? nullptr : &(*object_)[index];
  }
  auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

bool FieldReader::array_form() const { return object_->is_array(); }

OrvaneError FieldReader::not_a_sequence(std::string_view key) {
  return OrvaneError::serialization("invalid type: expected a sequence for `" + std::string(key) + "`");
}

bool FieldReader::is_null(const json& value) { return value.is_null(); }
bool FieldReader::is_array(const json& value) { return value.is_array(); }
std::size_t FieldReader::size(const json& value) { return value.size(); }
// The index must be below size(value), as the library does not check it here.
const json& FieldReader::at(const json& value, std::size_t index) { return value[index]; }

// Treats a field written as null like one that is absent; use find where the two must be told
// apart.
const json* FieldReader::find_non_null(std::string_view key) const {
  const json* value = find(key);
  return value && !value->is_null() ? value : nullptr;
}

}  // namespace orvane::util

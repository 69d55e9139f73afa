// One reader and one writer for records whose fields are declared once, with
// BOOST_DESCRIBE_STRUCT in the record's namespace (beside its reader). A
// member's JSON name is its name in camel case (`account_id` is "accountId"),
// or the name as it is for records with snake-case keys.
//
// Writing: every member in declared order; an empty std::optional as null; a
// util::TimePoint as RFC 3339 UTC text (util::to_rfc3339); a member whose type
// has a `to_json(value)` returning its JSON (found by argument-dependent
// lookup) as that, alone or in a list; a described member with no to_json of
// its own (alone, in a list or optional) as a record in the same key style.
// Reading, through FieldReader (so its error texts): members in declared order,
// the first failure wins; a std::optional member may be absent or null; a
// member the rules name as defaulted keeps the record's value when absent or
// null; every other member is required. A value is read by util::read_into,
// else by the `read_json(value, T&)` of its type (found by argument-dependent
// lookup); a list of records by FieldReader::list (absent or null is empty
// only when defaulted; an optional list stays empty when absent or null), or
// with typed lists as a sequence (required unless defaulted), anything else a
// type error.
// Repeated keys are refused by parse_strict before a record is read.
//
// A number that is not finite is written as null (as the text writer would).
// Options of single fields are declared beside BOOST_DESCRIBE_STRUCT with
// ORVANE_JSON_FIELDS (found by argument-dependent lookup), and hold for the
// reader and the writer alike:
//   ORVANE_JSON_FIELDS(Message, {.member = "tool_calls", .omitted = true},
//                      {.member = "payload", .key = "payloadJson"})
// `key` is the member's JSON name in place of the one made from its name;
// `omitted` leaves the member out of the written object when it would be
// written as null (an empty optional), instead of writing null; `empty_omitted`
// leaves it out when it is an empty list; `null_refused`
// makes a defaulted member keep the record's value only when absent, a present
// null being read (and refused unless its type reads null); `nullable` makes an
// optional member one the array form must hold. A rule without a member name
// holds for every member.
#pragma once

#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "contracts/error.hpp"
#include "util/json_reader.hpp"
#include "util/time.hpp"

namespace orvane::util {

enum class JsonKeys : std::uint8_t { Camel, Snake };

enum class JsonForm : std::uint8_t {
  Object,         // an object; keys the record does not name are skipped
  ObjectOrArray,  // that, or an array of the members in declared order (none more)
  ObjectOrFullArray,  // that, or an array of every member in declared order
  Closed,         // either form; an object key the record does not name is refused
};

enum class JsonLists : std::uint8_t { Lenient, Typed };

struct JsonRecordRules {
  std::string_view expected;  // the record as a type error names it: "struct MemoryEntry"
  // When set, the whole error text for a value that is not an object (in the
  // object form), in place of the type error naming the value.
  std::string_view not_an_object = {};
  JsonForm form = JsonForm::Object;
  JsonKeys keys = JsonKeys::Camel;
  std::span<const std::string_view> defaulted = {};  // keys that, absent or null, keep the record's value
  JsonLists lists = JsonLists::Lenient;
};

struct JsonField {
  std::string_view member = {};  // the member's name in the record; empty: every member
  std::string_view key = {};     // its JSON name, when not the one made from `member`
  bool omitted = false;          // written: left out when it would be null
  bool empty_omitted = false;    // written: left out when an empty list
  bool null_refused = false;     // read, when defaulted: a present null is read, not taken as absent
  bool nullable = false;         // read, when optional: the array form must hold it, null or not
};

#define ORVANE_JSON_FIELDS(Record, ...)                                                               \
  [[maybe_unused]] inline std::span<const ::orvane::util::JsonField> json_fields(const Record*) {    \
    static constexpr ::orvane::util::JsonField fields[] = {__VA_ARGS__};                            \
    return fields;                                                                                  \
  }

// The options of one member of R: those of its own rule, else of a rule
// without a member name, else none.
template <typename R>
JsonField json_field(std::string_view member) {
  if constexpr (requires(const R* record) { json_fields(record); }) {
    JsonField out{};
    for (const JsonField& f : json_fields(static_cast<const R*>(nullptr))) {
      if (f.member == member) return f;
      if (f.member.empty()) out = f;
    }
    return out;
  } else {
    return {};
  }
}

inline std::string camel_case(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool upper = false;
  for (char c : name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return out;
}

template <typename R>
using json_members = boost::describe::describe_members<R, boost::describe::mod_public>;

// The record's JSON keys in declared order, made once per record and style.
template <typename R, JsonKeys Keys>
std::span<const std::string_view> json_keys() {
  static const auto names = [] {
    std::vector<std::string> out;
    boost::mp11::mp_for_each<json_members<R>>([&](auto member) {
      const auto key = json_field<R>(member.name).key;
      out.push_back(!key.empty()               ? std::string(key)
                    : Keys == JsonKeys::Camel ? camel_case(member.name)
                                              : std::string(member.name));
    });
    return out;
  }();
  static const std::vector<std::string_view> views(names.begin(), names.end());
  return views;
}

template <typename R>
std::span<const std::string_view> json_keys(JsonKeys keys) {
  return keys == JsonKeys::Camel ? json_keys<R, JsonKeys::Camel>() : json_keys<R, JsonKeys::Snake>();
}

namespace detail {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

// A list the reader has no read_into for: its elements are records.
template <typename T>
struct record_list : std::false_type {};
template <typename T>
  requires(!requires(const nlohmann::json& value, std::vector<T>& out) { read_into(value, out); })
struct record_list<std::vector<T>> : std::true_type {};

template <typename T>
struct optional_record_list : std::false_type {};
template <typename T>
struct optional_record_list<std::optional<T>> : record_list<T> {};

// A type that returns its own JSON from `to_json(value)`.
template <typename T>
concept returns_json = requires(const T& value) {
  { to_json(value) } -> std::convertible_to<nlohmann::ordered_json>;
};

// A described type the JSON library cannot write by itself.
template <typename Json, typename T>
constexpr bool plain_record =
    boost::describe::has_describe_members<T>::value && !std::is_constructible_v<Json, const T&>;

// A list whose elements are written here: records, or values with a to_json.
template <typename Json, typename T>
constexpr bool element_list = false;
template <typename Json, typename T>
constexpr bool element_list<Json, std::vector<T>> = plain_record<Json, T> || returns_json<T>;

// A list of numbers, written one by one (a number not finite as null).
template <typename T>
constexpr bool number_list = false;
template <std::floating_point T>
constexpr bool number_list<std::vector<T>> = true;
template <std::floating_point T, std::size_t N>
constexpr bool number_list<std::array<T, N>> = true;

template <typename Json, typename R>
void write_members(Json& j, const R& record, JsonKeys keys);

template <typename T>
Result<void> read_sequence(const nlohmann::json& value, std::vector<T>& out) {
  if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
  out.clear();
  for (const auto& item : value) {
    auto one = read_as<T>(item);
    if (!one) return fail(one.error());
    out.push_back(std::move(*one));
  }
  return {};
}

template <typename Json, typename T>
Json json_value(const T& value, JsonKeys keys) {
  if constexpr (is_optional<T>::value) {
    return value ? json_value<Json>(*value, keys) : Json(nullptr);
  } else if constexpr (returns_json<T>) {
    return Json(to_json(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    return std::isfinite(value) ? Json(value) : Json(nullptr);
  } else if constexpr (element_list<Json, T> || number_list<T>) {
    auto out = Json::array();
    for (const auto& element : value) out.push_back(json_value<Json>(element, keys));
    return out;
  } else if constexpr (plain_record<Json, T>) {
    Json out;
    write_members(out, value, keys);
    return out;
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    return Json(to_rfc3339(value));
  } else {
    return Json(value);
  }
}

template <typename Json, typename R>
void write_members(Json& j, const R& record, JsonKeys keys) {
  const auto names = json_keys<R>(keys);
  j = Json::object();
  std::size_t i = 0;
  boost::mp11::mp_for_each<json_members<R>>([&](auto member) {
    const std::string_view key = names[i++];
    auto value = json_value<Json>(record.*member.pointer, keys);
    const JsonField field = json_field<R>(member.name);
    if (value.is_null() && field.omitted) return;
    if (field.empty_omitted && value.is_array() && value.empty()) return;
    j[std::string(key)] = std::move(value);
  });
}

}  // namespace detail

// Into an ordered_json in declared order, or into a json in its key order.
template <typename Json, typename R>
void write_record(Json& j, const R& record, JsonKeys keys = JsonKeys::Camel) {
  detail::write_members(j, record, keys);
}

template <typename R>
nlohmann::ordered_json record_json(const R& record, JsonKeys keys = JsonKeys::Camel) {
  nlohmann::ordered_json j;
  write_record(j, record, keys);
  return j;
}

// Reads `value` into `out`, which holds the record's defaults.
template <typename R>
Result<void> read_record(const nlohmann::json& value, const JsonRecordRules& rules, R& out) {
  const auto names = json_keys<R>(rules.keys);
  if (!rules.not_an_object.empty() && !value.is_object() && rules.form == JsonForm::Object)
    return fail(OrvaneError::serialization(std::string(rules.not_an_object)));
  auto reader = rules.form == JsonForm::Object              ? FieldReader::of(value, rules.expected)
                : rules.form == JsonForm::ObjectOrFullArray ? FieldReader::lenient(value, rules.expected, names)
                : rules.form == JsonForm::Closed || value.is_array() ? FieldReader::strict(value, rules.expected, names)
                                                                     : FieldReader::of(value, rules.expected);
  if (!reader) return fail(reader.error());
  std::size_t i = 0;
  boost::mp11::mp_for_each<json_members<R>>([&](auto member) {
    const std::string_view key = names[i++];
    auto& target = out.*member.pointer;
    using T = std::remove_cvref_t<decltype(target)>;
    const bool defaulted = std::ranges::find(rules.defaulted, key) != rules.defaulted.end();
    if constexpr (detail::record_list<T>::value) {
      if (rules.lists == JsonLists::Lenient) return reader->list(key, target, !defaulted);
      if (!reader->done() || (defaulted && !reader->has(key))) return;
      if (auto raw = reader->template required<nlohmann::json>(key); !raw) reader->set_error(raw.error());
      else if (auto read = detail::read_sequence(*raw, target); !read) reader->set_error(read.error());
    } else if constexpr (detail::optional_record_list<T>::value) {
      if (auto raw = reader->template optional<nlohmann::json>(key); raw && *raw) reader->list(key, target.emplace());
    } else if constexpr (detail::is_optional<T>::value) {
      if (json_field<R>(member.name).nullable) reader->nullable(key, target);
      else reader->optional(key, target);
    } else if (defaulted && json_field<R>(member.name).null_refused) {
      reader->defaulted(key, target);
    } else if (defaulted) {
      std::optional<T> read;
      reader->optional(key, read);
      if (read) target = std::move(*read);
    } else {
      reader->required(key, target);
    }
  });
  return reader->done();
}

template <typename R>
Result<R> read_record(const nlohmann::json& value, const JsonRecordRules& rules) {
  R out{};
  if (auto read = read_record(value, rules, out); !read) return fail(read.error());
  return out;
}

}  // namespace orvane::util

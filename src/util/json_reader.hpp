// The strict JSON reader for records: parsing refuses a key given twice, and
// FieldReader reads an object's fields by name into typed values. Its error
// texts are the reader's contract with logs and the page:
//   missing field `locale`
//   duplicate field `x`
//   invalid type: string "x", expected u32
//   invalid value: integer `-1`, expected u32
//   unknown variant `X`, expected one of `a`, `b`
//   unknown field `x`, expected one of `a`, `b`
//   invalid length 7, expected struct Run with 9 elements
// Every failure is OrvaneError::serialization with that text.
//
// A reader is used in one of two ways: the Result-returning reads, one field
// at a time, or the collecting reads, which store into the caller's members,
// skip everything after the first failure and give it from `done()`.
#pragma once

#include <nlohmann/json.hpp>

#include <exception>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "contracts/error.hpp"

namespace orvane::util {

Result<nlohmann::json> parse_strict(std::string_view text);
// Parses with the library's callback `watch`, which must keep every value; a
// syntax error is a serialization failure with the parser's message.
Result<nlohmann::json> parse_watched(std::string_view text, const nlohmann::json::parser_callback_t& watch);

// The parser's message without the library's "[json.exception...] " tag.
std::string parse_error_text(const std::exception& error);

// "invalid type: <the value>, expected <expected>"
OrvaneError invalid_type(const nlohmann::json& value, std::string_view expected);

// One overload per type a field may be read as.
Result<void> read_into(const nlohmann::json& value, bool& out);
Result<void> read_into(const nlohmann::json& value, std::string& out);
Result<void> read_into(const nlohmann::json& value, std::int32_t& out);
Result<void> read_into(const nlohmann::json& value, std::int64_t& out);
Result<void> read_into(const nlohmann::json& value, std::uint8_t& out);
Result<void> read_into(const nlohmann::json& value, std::uint16_t& out);
Result<void> read_into(const nlohmann::json& value, std::uint32_t& out);
Result<void> read_into(const nlohmann::json& value, std::uint64_t& out);
Result<void> read_into(const nlohmann::json& value, double& out);
Result<void> read_into(const nlohmann::json& value, nlohmann::json& out);  // any value
// Any value, its objects in the sorted order they were read in.
Result<void> read_into(const nlohmann::json& value, nlohmann::ordered_json& out);
Result<void> read_into(const nlohmann::json& value, std::vector<std::string>& out);
Result<void> read_into(const nlohmann::json& value, std::map<std::string, std::string>& out);

// A type with no read_into overload is read by its own `read_json(value, T&)`,
// found by argument-dependent lookup.
template <typename T>
Result<T> read_as(const nlohmann::json& value) {
  T out{};
  if constexpr (requires { read_into(value, out); }) {
    if (auto read = read_into(value, out); !read) return fail(read.error());
  } else {
    if (auto read = read_json(value, out); !read) return fail(read.error());
  }
  return out;
}

// Keeps what a reader that returns its value read: the body of a
// `read_json(value, T&)` made from such a reader.
template <typename T>
Result<void> store(Result<T> read, T& out) {
  if (!read) return fail(read.error());
  out = std::move(*read);
  return {};
}

template <typename E>
struct EnumName {
  std::string_view name;
  E value;
};

OrvaneError unknown_variant(std::string_view text, std::span<const std::string_view> names);

// Enumerations written as strings: exact, case-sensitive names, given as a
// table such as `constexpr EnumName<Mode> kModes[] = {{"default", Mode::Default}}`.
template <typename E, std::size_t N>
Result<E> read_enum(std::string_view text, const EnumName<E> (&names)[N]) {
  for (const auto& n : names)
    if (n.name == text) return n.value;
  std::vector<std::string_view> all;
  all.reserve(N);
  for (const auto& n : names) all.push_back(n.name);
  return fail(unknown_variant(text, all));
}

class FieldReader {
 public:
  // Fails unless `value` is an object; `expected` names the record in that
  // error, e.g. "struct Usage".
  static Result<FieldReader> of(const nlohmann::json& value, std::string_view expected);

  // A record with a closed set of fields: an object with any other key is
  // refused, naming the accepted ones; an array is read positionally in the
  // order of `fields` (absent trailing elements read as absent, so only
  // optional fields may be left out). `fields` must outlive the reader.
  static Result<FieldReader> strict(const nlohmann::json& value, std::string_view expected,
                                    std::span<const std::string_view> fields);
  // A record that skips keys it does not know; its array form must hold
  // every one of `fields`, in order. `fields` must outlive the reader.
  static Result<FieldReader> lenient(const nlohmann::json& value, std::string_view expected,
                                     std::span<const std::string_view> fields);

  template <typename T>
  Result<T> required(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (!value) return fail(absent_required(key));
    return read_as<T>(*value);
  }

  // Absent or null: nullopt.
  template <typename T>
  Result<std::optional<T>> optional(std::string_view key) const {
    const nlohmann::json* value = find_non_null(key);
    if (!value) return std::optional<T>{};
    auto read = read_as<T>(*value);
    if (!read) return fail(read.error());
    return std::optional<T>(std::move(*read));
  }

  // Absent: `fallback`; present (null included) it must read as T.
  template <typename T>
  Result<T> or_default(std::string_view key, T fallback) const {
    const nlohmann::json* value = find(key);
    if (!value) return fallback;
    return read_as<T>(*value);
  }

  // Absent or null in an object: nullopt. In the array form the value must
  // be there, null or not.
  template <typename T>
  Result<std::optional<T>> nullable(std::string_view key) const {
    if (!find(key) && array_form()) return fail(absent_required(key));
    return optional<T>(key);
  }

  template <typename E, std::size_t N>
  Result<E> required_enum(std::string_view key, const EnumName<E> (&names)[N]) const {
    auto text = required<std::string>(key);
    if (!text) return fail(text.error());
    return read_enum(*text, names);
  }

  template <typename E, std::size_t N>
  Result<std::optional<E>> optional_enum(std::string_view key, const EnumName<E> (&names)[N]) const {
    auto text = optional<std::string>(key);
    if (!text) return fail(text.error());
    if (!*text) return std::optional<E>{};
    auto value = read_enum(**text, names);
    if (!value) return fail(value.error());
    return std::optional<E>(*value);
  }

  // --- collecting reads -----------------------------------------------------

  template <typename T>
  void required(std::string_view key, T& out) {
    if (!error_) keep(required<T>(key), out);
  }

  // Absent or null: nullopt.
  template <typename T>
  void optional(std::string_view key, std::optional<T>& out) {
    if (!error_) keep(optional<T>(key), out);
  }

  // Absent or null in an object: nullopt; the array form must hold it.
  template <typename T>
  void nullable(std::string_view key, std::optional<T>& out) {
    if (!error_) keep(nullable<T>(key), out);
  }

  // Absent keeps `out`; present, even as null, must read as T.
  template <typename T>
  void defaulted(std::string_view key, T& out) {
    if (error_) return;
    if (const nlohmann::json* value = find(key)) keep(read_as<T>(*value), out);
  }

  template <typename E, std::size_t N>
  void enumeration(std::string_view key, const EnumName<E> (&names)[N], E& out) {
    if (!error_) keep(required_enum(key, names), out);
  }

  // A nested record, read by the `read_json(value, out)` overload of its type
  // (found by argument-dependent lookup); a JSON value is taken as it is.
  template <typename T>
  void record(std::string_view key, T& out) {
    if (error_) return;
    const nlohmann::json* value = find(key);
    if (!value) return set_error(absent_required(key));
    if (auto read = read_nested(*value, out); !read) set_error(read.error());
  }

  // A list of nested records; absent or null reads as empty unless `required`.
  template <typename T>
  void list(std::string_view key, std::vector<T>& out, bool required = false) {
    if (error_) return;
    out.clear();
    const nlohmann::json* value = find(key);
    if (!value && required) return set_error(absent_required(key));
    if (!value || is_null(*value)) return;
    if (!is_array(*value)) return set_error(not_a_sequence(key));
    for (std::size_t i = 0; i < size(*value); ++i) {
      T element{};
      if (auto read = read_nested(at(*value, i), element); !read) return set_error(read.error());
      out.push_back(std::move(element));
    }
  }

  bool has(std::string_view key) const { return find(key) != nullptr; }
  // Keeps `error` unless an earlier read failed.
  void set_error(OrvaneError error) {
    if (!error_) error_ = std::move(error);
  }
  Result<void> done() const {
    if (error_) return fail(*error_);
    return {};
  }

  static OrvaneError missing_field(std::string_view key);
  static OrvaneError unknown_field(std::string_view key, std::span<const std::string_view> fields);

 private:
  explicit FieldReader(const nlohmann::json& object, std::string_view expected = {},
                       std::span<const std::string_view> fields = {})
      : object_(&object), expected_(expected), fields_(fields) {}
  const nlohmann::json* find(std::string_view key) const;
  const nlohmann::json* find_non_null(std::string_view key) const;
  bool array_form() const;
  OrvaneError absent_required(std::string_view key) const;
  static OrvaneError not_a_sequence(std::string_view key);
  // Kept out of line so this header needs only the JSON declarations.
  static bool is_null(const nlohmann::json& value);
  static bool is_array(const nlohmann::json& value);
  static std::size_t size(const nlohmann::json& value);
  static const nlohmann::json& at(const nlohmann::json& value, std::size_t index);

  template <typename R, typename T>
  void keep(R read, T& out) {
    if (read) out = std::move(*read);
    else set_error(std::move(read.error()));
  }
  template <typename T>
  static Result<void> read_nested(const nlohmann::json& value, T& out) {
    if constexpr (std::is_same_v<T, nlohmann::json>) return read_into(value, out);
    else return read_json(value, out);
  }

  const nlohmann::json* object_;
  std::string_view expected_;
  std::span<const std::string_view> fields_;  // set for strict records
  std::optional<OrvaneError> error_;           // the collecting reads' first failure
};

}  // namespace orvane::util

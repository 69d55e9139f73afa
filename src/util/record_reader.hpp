// The ordered record reader: the strict reader of json_reader.hpp extended to
// records that are read from JSON text as well as from a parsed value, walking
// members in input order. A record is described by a table of its fields in
// declared order (key, presence, reader, writer); one engine reads the object
// form and the positional array form, and writes the compact object form.
//
// The input is first turned into a JsonItem tree. From text the tree keeps
// members in input order, repeated keys, the byte offset of every value and
// key, and where the text stopped parsing (the containers on that path are
// incomplete); the engine reports the parse error only when its walk reaches
// that point, so problems met earlier in the text come first. Text nesting
// more than 127 levels stops parsing with "recursion limit exceeded".
//
// Messages, with the list forms "`a`", "`a` or `b`", "one of `a`, `b`, `c`":
//   unknown field `x`, expected `a` or `b`      missing field `x`
//   duplicate field `x`                          unknown variant `x`, expected ...
//   invalid type: integer `5`, expected a string invalid value: integer `256`, expected u8
//   invalid length 2, expected struct KpiProps with 4 elements
// From text each ends with " at line L column C". Every failure is
// OrvaneError::serialization.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/error.hpp"
#include "util/compact_json.hpp"
#include "util/json_record.hpp"

namespace orvane::util {

struct JsonItem {
  // `Cut` stands where text stopped parsing before a value was complete.
  enum class Kind : std::uint8_t { Null, Boolean, Integer, Unsigned, Float, String, Array, Object, Cut };
  Kind kind = Kind::Null;
  bool complete = true;  // false for containers that hold the point where parsing stopped
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string text;             // a string's value
  std::vector<JsonItem> items;  // array elements, or object members in input order
  std::string key;              // the key of an object member
  std::uint32_t at = 0;         // offsets into the text: the value's token,
  std::uint32_t end = 0;        // a container's closing bracket,
  std::uint32_t key_at = 0;     // a member's key
};

// The input of one read: the item tree and, for text, the text and its cut.
class JsonInput {
 public:
  static JsonInput from_value(const nlohmann::json& value);
  static JsonInput from_text(std::string_view text);

  const JsonItem& root() const { return root_; }
  bool from_text() const { return from_text_; }
  // True when the text did not parse to its end.
  bool stopped() const { return stopped_; }
  // Appends " at line L column C" for a byte offset into the text.
  std::string located(std::string message, std::uint32_t offset) const;
  // The parse error where the text stopped.
  OrvaneError cut() const;

 private:
  JsonItem root_;
  bool from_text_ = false;
  bool stopped_ = false;
  std::string_view text_;
  std::string cut_message_;
  std::uint32_t cut_at_ = 0;
};

// Where a value is read: directly, or from content held aside while its
// holder was read (a node's props, a patch operation), which changes some
// messages and is reported at the end of the holder.
class ReadScope {
 public:
  explicit ReadScope(const JsonInput& input) : input_(&input) {}
  ReadScope buffered_in(const JsonItem& holder) const;
  bool buffered() const { return buffered_; }
  bool from_text() const { return input_->from_text(); }
  OrvaneError error(std::string message, std::uint32_t offset) const;
  OrvaneError error(std::string message, const JsonItem& at) const { return error(std::move(message), at.at); }
  OrvaneError cut() const { return input_->cut(); }
  // An array form with more than `fields` elements.
  OrvaneError too_long(const JsonItem& array, std::size_t fields) const;

 private:
  const JsonInput* input_;
  bool buffered_ = false;
  std::uint32_t anchor_ = 0;
};

std::string name_list(std::span<const std::string_view> names);
std::string describe_item(const JsonItem& item);
std::string invalid_type_message(const JsonItem& item, std::string_view expected);
std::string invalid_length_message(std::size_t length, std::string_view expected);
// "struct GridProps with 2 elements" ("1 element" for one field).
std::string record_with_fields(std::string_view name, std::size_t fields);
std::string missing_field_message(std::string_view key);
std::string duplicate_field_message(std::string_view key);

Result<void> read_item(const JsonItem& item, const ReadScope& scope, std::string& out);
Result<void> read_item(const JsonItem& item, const ReadScope& scope, std::optional<std::string>& out);
Result<void> read_item(const JsonItem& item, const ReadScope& scope, bool& out);
// An unsigned counter of at most `max`, named `width` ("u8", "usize") in errors.
Result<void> read_unsigned(const JsonItem& item, const ReadScope& scope, std::uint64_t max, std::string_view width,
                           std::uint64_t& out);
// A free-form value; objects keep the last of repeated keys.
Result<nlohmann::json> read_free_json(const JsonItem& item, const ReadScope& scope);
// The same where null reads as absent.
Result<void> read_item(const JsonItem& item, const ReadScope& scope, std::optional<nlohmann::json>& out);

// An array, each element read by `read_element(element, scope, T&)`.
template <typename T, typename ReadElement>
Result<void> read_sequence(const JsonItem& item, const ReadScope& scope, std::vector<T>& out,
                           ReadElement read_element) {
  if (item.kind == JsonItem::Kind::Cut) return fail(scope.cut());
  if (item.kind != JsonItem::Kind::Array) return fail(scope.error(invalid_type_message(item, "a sequence"), item));
  out.clear();
  out.reserve(item.items.size());
  for (const auto& element : item.items)
    if (auto read = read_element(element, scope, out.emplace_back()); !read) return read;
  if (!item.complete) return fail(scope.cut());
  return {};
}
// Null leaves `out` empty; any other value is read by `read_inner(item, scope, T&)`.
template <typename T, typename ReadInner>
Result<void> read_nullable(const JsonItem& item, const ReadScope& scope, std::optional<T>& out, ReadInner read_inner) {
  if (item.kind == JsonItem::Kind::Null) {
    out.reset();
    return {};
  }
  T value{};
  if (auto read = read_inner(item, scope, value); !read) return read;
  out = std::move(value);
  return {};
}
// An enumerated name: a string, or an object whose only key is the name and
// whose value is null (or, when buffered, an empty object). Gives its index.
Result<std::size_t> read_variant(const JsonItem& item, const ReadScope& scope, std::span<const std::string_view> names);

enum class Presence : std::uint8_t {
  Required,
  Defaulted,  // absent keeps the record's default; null is refused
  Optional,   // absent or null: no value; written as null
  Omitted,    // like Optional, but left out of the written object
};

template <typename R>
struct FieldSpec {
  std::string_view key;
  Presence presence;
  Result<void> (*read)(const JsonItem&, const ReadScope&, R&);
  void (*write)(std::string&, const R&);
  bool (*absent)(const R&) = nullptr;  // set for Presence::Omitted
};

template <typename R>
struct RecordSpec {
  std::string_view name;  // as errors name it: "struct " + name
  std::span<const FieldSpec<R>> fields;
  bool lenient = false;  // keys the record does not list are skipped
};

OrvaneError unknown_field_error(const ReadScope& scope, const JsonItem& member, std::span<const std::string_view> keys);

namespace detail {
template <typename R, typename Read, typename Member>
Result<void> read_described(const JsonItem& item, const ReadScope& scope, R& record) {
  return Read::value(item, scope, record.*Member::pointer);
}
}  // namespace detail

struct FieldPresence {
  std::string_view key;
  Presence presence;
};

// The field table of a record declared with BOOST_DESCRIBE_STRUCT: its keys in
// declared order and style, each read by `Read::value(item, scope, member)`;
// a key not named in `presence` is Required. Made once per record and reader.
template <typename R, typename Read, JsonKeys Keys = JsonKeys::Camel>
std::span<const FieldSpec<R>> described_fields(std::span<const FieldPresence> presence = {}) {
  static const auto fields = [&] {
    const auto keys = json_keys<R, Keys>();
    std::vector<FieldSpec<R>> out;
    boost::mp11::mp_for_each<json_members<R>>([&](auto member) {
      const std::string_view key = keys[out.size()];
      Presence p = Presence::Required;
      for (const auto& named : presence)
        if (named.key == key) p = named.presence;
      out.push_back({key, p, &detail::read_described<R, Read, decltype(member)>, nullptr});
    });
    return out;
  }();
  return fields;
}

// Reads the object or array form of a record into `out`, which holds the
// defaults. Fails at the first problem: unknown, repeated or badly typed
// members in input order, then the first absent required field.
template <typename R>
Result<void> read_record(const JsonItem& item, const ReadScope& scope, const RecordSpec<R>& spec, R& out) {
  const std::size_t n = spec.fields.size();
  auto field_keys = [&] {
    std::vector<std::string_view> keys;
    for (const auto& f : spec.fields) keys.push_back(f.key);
    return keys;
  };
  if (item.kind == JsonItem::Kind::Object) {
    std::uint32_t seen = 0;
    for (const JsonItem& member : item.items) {
      std::size_t i = 0;
      while (i < n && spec.fields[i].key != member.key) ++i;
      if (i == n) {
        if (spec.lenient) continue;
        return fail(unknown_field_error(scope, member, field_keys()));
      }
      if (seen & (1u << i)) return fail(scope.error(duplicate_field_message(member.key), member.key_at));
      seen |= 1u << i;
      if (auto read = spec.fields[i].read(member, scope, out); !read) return read;
    }
    if (!item.complete) return fail(scope.cut());
    for (std::size_t i = 0; i < n; ++i)
      if (!(seen & (1u << i)) && spec.fields[i].presence == Presence::Required)
        return fail(scope.error(missing_field_message(spec.fields[i].key), item.end));
    return {};
  }
  if (item.kind == JsonItem::Kind::Array) {
    for (std::size_t i = 0; i < n; ++i) {
      if (i < item.items.size()) {
        if (auto read = spec.fields[i].read(item.items[i], scope, out); !read) return read;
        continue;
      }
      if (!item.complete) return fail(scope.cut());
      if (spec.fields[i].presence == Presence::Defaulted) continue;
      // The position of the first field that cannot be left out.
      return fail(scope.error(invalid_length_message(i, record_with_fields(spec.name, n)), item.end));
    }
    if (item.items.size() > n) return fail(scope.too_long(item, n));
    if (!item.complete) return fail(scope.cut());
    return {};
  }
  if (item.kind == JsonItem::Kind::Cut) return fail(scope.cut());
  return fail(scope.error(invalid_type_message(item, "struct " + std::string(spec.name)), item));
}

// Writes every field in declared order as one compact object.
template <typename R>
void write_record(std::string& out, const RecordSpec<R>& spec, const R& value) {
  out.push_back('{');
  bool first = true;
  for (const auto& f : spec.fields) {
    if (f.presence == Presence::Omitted && f.absent(value)) continue;
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, f.key);
    out.push_back(':');
    f.write(out, value);
  }
  out.push_back('}');
}

}  // namespace orvane::util

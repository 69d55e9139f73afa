// Helpers shared by the capability records' JSON writers and readers. The
// writer appends members in the order it is given them (records have a fixed
// member order); the reader collects a record's fields by name and keeps the
// first error, so a read fails as a whole and names the first bad member.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contracts/error.hpp"
#include "tools/capability/canonical_json.hpp"
#include "util/json_reader.hpp"

namespace orvane::tools::capability {

class MemberWriter {
 public:
  explicit MemberWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  // Appends the key and its separator; the caller appends the value.
  std::string& key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    append_json_string(out_, name);
    out_.push_back(':');
    return out_;
  }
  void string(std::string_view name, std::string_view value) { append_json_string(key(name), value); }
  void value(std::string_view name, const Json& value) { append_compact_json(key(name), value); }
  void end() { out_.push_back('}'); }

 private:
  std::string& out_;
  bool first_ = true;
};

inline void append_json(std::string& out, const std::string& text) { append_json_string(out, text); }
inline void append_json(std::string& out, const Json& value) { append_compact_json(out, value); }

template <typename T>
void append_list(std::string& out, const std::vector<T>& items) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    append_json(out, items[i]);
  }
  out.push_back(']');
}

inline Result<void> read_json(const Json& value, Json& out) {
  out = value;
  return {};
}

class RecordReader {
 public:
  static Result<RecordReader> of(const Json& value, std::string_view expected) {
    auto reader = util::FieldReader::of(value, expected);
    if (!reader) return fail(reader.error());
    return RecordReader(value, *reader);
  }

  template <typename T>
  void required(std::string_view key, T& out) {
    if (error_) return;
    auto read = fields_.required<T>(key);
    if (!read) error_ = read.error();
    else out = std::move(*read);
  }

  // Absent or null reads as absent.
  template <typename T>
  void optional(std::string_view key, std::optional<T>& out) {
    if (error_) return;
    auto read = fields_.optional<T>(key);
    if (!read) error_ = read.error();
    else out = std::move(*read);
  }

  template <typename E, std::size_t N>
  void enumeration(std::string_view key, const util::EnumName<E> (&names)[N], E& out) {
    if (error_) return;
    auto read = fields_.required_enum(key, names);
    if (!read) error_ = read.error();
    else out = *read;
  }

  // A nested record read by its own `read_json` overload.
  template <typename T>
  void record(std::string_view key, T& out) {
    if (error_) return;
    auto it = object_->find(key);
    if (it == object_->end()) {
      error_ = util::FieldReader::missing_field(key);
      return;
    }
    if (auto read = read_json(*it, out); !read) error_ = read.error();
  }

  // A list of records; absent or null reads as empty unless `required`.
  template <typename T>
  void list(std::string_view key, std::vector<T>& out, bool required = false) {
    if (error_) return;
    out.clear();
    auto it = object_->find(key);
    if (required && it == object_->end()) {
      error_ = util::FieldReader::missing_field(key);
      return;
    }
    if (it == object_->end() || it->is_null()) return;
    if (!it->is_array()) {
      error_ = OrvaneError::serialization("invalid type: expected a sequence for `" + std::string(key) + "`");
      return;
    }
    for (const auto& item : *it) {
      T element{};
      if (auto read = read_json(item, element); !read) {
        error_ = read.error();
        return;
      }
      out.push_back(std::move(element));
    }
  }

  bool has(std::string_view key) const { return object_->contains(key); }
  void set_error(OrvaneError error) {
    if (!error_) error_ = std::move(error);
  }
  Result<void> done() {
    if (error_) return fail(std::move(*error_));
    return {};
  }

 private:
  RecordReader(const Json& object, util::FieldReader fields) : object_(&object), fields_(fields) {}
  const Json* object_;
  util::FieldReader fields_;
  std::optional<OrvaneError> error_;
};

// Reads a record of type T from JSON text; a key given twice fails the read.
template <typename T>
Result<T> from_json_text(std::string_view text) {
  auto parsed = util::parse_strict(text);
  if (!parsed) return fail(parsed.error());
  T out{};
  if (auto read = read_json(*parsed, out); !read) return fail(read.error());
  return out;
}

template <typename T>
std::string to_json_text(const T& value) {
  std::string out;
  append_json(out, value);
  return out;
}

}  // namespace orvane::tools::capability

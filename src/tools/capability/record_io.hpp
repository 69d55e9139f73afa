// Helpers shared by the capability records' JSON writers and readers. The
// writer appends members in the order it is given them (records have a fixed
// member order); records are read with util::FieldReader's collecting reads,
// so a read fails as a whole and names the first bad member.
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

/*
 * Turns the JSON arguments of the memory tool into typed changes, and typed changes back into a
 * text for hashing. MemoryToolRequest::read takes the envelope and passes each item to
 * MemoryToolOperation::read, which finds the tag's index, creates the variant alternative at that
 * index and fills it through a table of fields bound to its members. canonical_operations_text
 * goes the other way through one canonical overload per kind. No state is kept between calls. A
 * new kind has to be added to the variant and both name tables at the same position, and to
 * fields_of and canonical.
 */
#include "memory/tool_request.hpp"

#include <fmt/format.h>

#include <array>
#include <functional>

#include "util/compact_json.hpp"
#include "util/json_reader.hpp"

namespace orvane::memory {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using Op = MemoryToolOperation;

// A tag's position is the index of the variant alternative: "merge" is 3 and so is Merge. With the
// orders apart, fields would be read into the wrong type.
constexpr std::array<std::string_view, 6> kTags = {"add", "replace", "delete", "merge", "deduplicate", "compact"};
constexpr std::array<std::string_view, 6> kVariantNames = {"Add", "Replace", "Delete", "Merge", "Deduplicate",
                                                           "Compact"};

// The array ["delete", "m1"] gives "invalid length 1, expected struct variant
// MemoryToolOperation::Delete with 3 elements"; for operations the tag is not counted.
OrvaneError invalid_length(std::size_t size, std::string_view record, std::size_t fields) {
  return OrvaneError::serialization(fmt::format("invalid length {}, expected {} with {} elements", size, record, fields));
}

// --- values ---------------------------------------------------------------

Result<void> read_value(const json& v, std::string& out) { return util::read_into(v, out); }
Result<void> read_value(const json& v, std::int64_t& out) { return util::read_into(v, out); }
Result<void> read_value(const json& v, bool& out) { return util::read_into(v, out); }
Result<void> read_value(const json& v, std::vector<std::string>& out) { return util::read_into(v, out); }

Result<void> read_value(const json& v, MemoryKind& out) {
  std::string text;
  if (auto read = util::read_into(v, text); !read) return read;
  auto kind = MemoryKind::parse(text);
  if (!kind) return fail(util::unknown_variant(text, MemoryKind::kNames));
  out = *kind;
  return {};
}

Result<void> read_value(const json& v, RevisionMap& out) {
  if (!v.is_object()) return fail(util::invalid_type(v, "a map"));
  out.clear();
  for (const auto& [id, revision] : v.items()) {
    std::int64_t n = 0;
    if (auto read = util::read_into(revision, n); !read) return read;
    out[id] = n;
  }
  return {};
}

// The overloads for the inner types must stay above this template: for a type such as std::int64_t
// a later one would not be found.
template <typename T>
Result<void> read_value(const json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T inner = [] {
    if constexpr (std::is_same_v<T, MemoryKind>) return MemoryKind(MemoryKind::User);
    else return T{};
  }();
  if (auto read = read_value(v, inner); !read) return read;
  out = inner;
  return {};
}

// --- operations -------------------------------------------------------------

// Required: must be there. Nullable: may be missing from an object, but
// holds its place (maybe null) in the array form. Trailing: may be missing
// from both forms; null is refused.
enum class Presence { Required, Nullable, Trailing };

struct Field {
  std::string_view name;
  Presence presence;
  std::function<Result<void>(const json&)> read;
};

// The lambda holds a reference to the member, so a Field must not outlive the operation it was
// made for. The member's type picks the read_value overload.
template <typename T>
Field field(std::string_view name, Presence presence, T& out) {
  return {name, presence, [&out](const json& v) { return read_value(v, out); }};
}

constexpr auto R = Presence::Required;
constexpr auto N = Presence::Nullable;

// The order of each list is the order of the array form: ["replace", "m1", "new text", 4] fills
// id, content and expectedRevision. In the object form it decides which missing field is named
// first.
std::vector<Field> fields_of(Op::Add& o) {
  return {field("kind", R, o.kind), field("content", R, o.content), field("confidence", N, o.confidence)};
}
std::vector<Field> fields_of(Op::Replace& o) {
  return {field("id", R, o.id), field("content", R, o.content), field("expectedRevision", R, o.expected_revision)};
}
// Without permanent both forms keep the member's default, false, so a plain delete is a soft one.
std::vector<Field> fields_of(Op::Delete& o) {
  return {field("id", R, o.id), field("expectedRevision", R, o.expected_revision),
          field("permanent", Presence::Trailing, o.permanent)};
}
std::vector<Field> fields_of(Op::Merge& o) {
  return {field("ids", R, o.ids), field("content", R, o.content), field("kind", N, o.kind),
          field("expectedRevisions", R, o.expected_revisions)};
}
std::vector<Field> fields_of(Op::Deduplicate& o) {
  return {field("keepId", R, o.keep_id), field("removeIds", R, o.remove_ids),
          field("expectedRevisions", R, o.expected_revisions)};
}
std::vector<Field> fields_of(Op::Compact& o) {
  return {field("kind", R, o.kind), field("sourceIds", R, o.source_ids), field("content", R, o.content),
          field("expectedRevisions", R, o.expected_revisions)};
}

// Object keys that match no field are skipped, the tag "operation" among them. Faults in given
// values come before missing fields, since presence is checked after the loop.
Result<void> read_fields(const json& value, const std::vector<Field>& fields, std::string_view variant) {
  if (value.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, item] : value.items()) {  // ascending byte order
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != key) continue;
        if (auto read = fields[i].read(item); !read) return read;
        seen[i] = true;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!seen[i] && fields[i].presence == Presence::Required)
        return fail(util::FieldReader::missing_field(fields[i].name));
    return {};
  }
  const std::size_t given = value.size() - 1;
  std::size_t least = 0;
  // Nullable fields count too, since they hold a place: add needs 3 values, with null for no
  // confidence, while delete takes 2 or 3.
  for (const auto& f : fields) least += f.presence == Presence::Trailing ? 0 : 1;
  if (given < least || given > fields.size())
    return fail(invalid_length(given, fmt::format("struct variant MemoryToolOperation::{}", variant), fields.size()));
  for (std::size_t i = 0; i < given; ++i)
    if (auto read = fields[i].read(value[i + 1]); !read) return read;
  return {};
}

template <std::size_t I = 0>
Result<void> emplace_and_read(decltype(Op::value)& out, std::size_t index, const json& value) {
  if constexpr (I < kTags.size()) {
    if (index != I) return emplace_and_read<I + 1>(out, index, value);
    return read_fields(value, fields_of(out.template emplace<I>()), kVariantNames[I]);
  } else {
    return {};
  }
}

// One faulty item refuses the whole list. An empty array passes here and is refused by the batch's
// own check.
Result<std::vector<Op>> read_operations(const json& value) {
  if (!value.is_array()) return fail(util::invalid_type(value, "a sequence"));
  std::vector<Op> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto op = Op::read(item);
    if (!op) return fail(std::move(op.error()));
    out.push_back(std::move(*op));
  }
  return out;
}

// --- canonical form -----------------------------------------------------------

json kind_json(const std::optional<MemoryKind>& kind) {
  return kind ? json(std::string(kind->name())) : json(nullptr);
}
json revisions_json(const RevisionMap& map) {
  json out = json::object();
  for (const auto& [id, revision] : map) out[id] = revision;
  return out;
}

// json sorts its keys, so the order written in these initialisers does not show in the text. An
// add without confidence gives null and not the default 90 that is applied later, so it differs
// from an add that states 90.
json canonical(const Op::Add& o) {
  return {{"operation", "add"}, {"kind", kind_json(o.kind)}, {"content", o.content},
          {"confidence", o.confidence ? json(*o.confidence) : json(nullptr)}};
}
json canonical(const Op::Replace& o) {
  return {{"operation", "replace"}, {"id", o.id}, {"content", o.content}, {"expectedRevision", o.expected_revision}};
}
json canonical(const Op::Delete& o) {
  return {{"operation", "delete"}, {"id", o.id}, {"expectedRevision", o.expected_revision}, {"permanent", o.permanent}};
}
// The ids keep the order given, so merging a, b and merging b, a count as different operations.
json canonical(const Op::Merge& o) {
  return {{"operation", "merge"}, {"ids", o.ids}, {"content", o.content}, {"kind", kind_json(o.kind)},
          {"expectedRevisions", revisions_json(o.expected_revisions)}};
}
json canonical(const Op::Deduplicate& o) {
  return {{"operation", "deduplicate"}, {"keepId", o.keep_id}, {"removeIds", o.remove_ids},
          {"expectedRevisions", revisions_json(o.expected_revisions)}};
}
json canonical(const Op::Compact& o) {
  return {{"operation", "compact"}, {"kind", kind_json(o.kind)}, {"sourceIds", o.source_ids}, {"content", o.content},
          {"expectedRevisions", revisions_json(o.expected_revisions)}};
}

}  // namespace

Result<MemoryToolOperation> MemoryToolOperation::read(const json& value) {
  if (!value.is_object() && !value.is_array())
    return fail(util::invalid_type(value, "internally tagged enum MemoryToolOperation"));
  // Points into value, so nothing is copied; it stays null for an object without the key and for
  // an empty array.
  const json* tag = nullptr;
  if (value.is_object()) {
    if (auto it = value.find("operation"); it != value.end()) tag = &*it;
  } else if (!value.empty()) {
    tag = &value[0];
  }
  if (!tag) return fail(util::FieldReader::missing_field("operation"));
  std::string text;
  if (auto read = util::read_into(*tag, text); !read) return fail(read.error());
  std::size_t index = 0;
  while (index < kTags.size() && kTags[index] != text) ++index;
  if (index == kTags.size()) return fail(util::unknown_variant(text, kTags));
  MemoryToolOperation op;
  if (auto read = emplace_and_read(op.value, index, value); !read) return fail(read.error());
  return op;
}

Result<MemoryToolRequest> MemoryToolRequest::read(const json& value) {
  MemoryToolRequest request;
  if (value.is_array()) {
    if (value.size() != 2) return fail(invalid_length(value.size(), "struct MemoryToolRequest", 2));
    if (auto read = util::read_into(value[0], request.idempotency_key); !read) return fail(read.error());
    auto operations = read_operations(value[1]);
    if (!operations) return fail(std::move(operations.error()));
    request.operations = std::move(*operations);
    return request;
  }
  if (!value.is_object()) return fail(util::invalid_type(value, "struct MemoryToolRequest"));
  // Presence is reported after the loop, so a bad operations list is named before a missing
  // idempotencyKey.
  bool has_key = false, has_operations = false;
  for (const auto& [key, item] : value.items()) {  // ascending byte order
    if (key == "idempotencyKey") {
      if (auto read = util::read_into(item, request.idempotency_key); !read) return fail(read.error());
      has_key = true;
    } else if (key == "operations") {
      auto operations = read_operations(item);
      if (!operations) return fail(std::move(operations.error()));
      request.operations = std::move(*operations);
      has_operations = true;
    }
  }
  if (!has_key) return fail(util::FieldReader::missing_field("idempotencyKey"));
  if (!has_operations) return fail(util::FieldReader::missing_field("operations"));
  return request;
}

ordered_json to_json(const MemoryToolResult& result) {
  return ordered_json{{"ids", result.ids}, {"replayed", result.replayed}};
}

// The operations keep their order. A change in these bytes would change the hash, and a ledger key
// stored before it would then be refused as used for other operations.
std::string canonical_operations_text(const std::vector<MemoryToolOperation>& operations) {
  json list = json::array();
  for (const auto& op : operations) list.push_back(std::visit([](const auto& o) { return canonical(o); }, op.value));
  return util::compact_json(list);
}

}  // namespace orvane::memory

/*
 * Converts assistant content blocks to JSON and back. On the way out, to_json writes the tag and
 * then visits the variant for its fields. On the way in, read_content_block wraps a value in
 * Fields, which hides whether it is an object or a positional array, picks the block type by its
 * tag and leaves nested lists to the read helpers. Errors travel up as Results, and the first one
 * ends the whole read.
 */
#include "chat/message/content_block.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "util/json_reader.hpp"

namespace orvane::chat::message {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Rows must keep the order of InlineText::Kind, because to_json uses the kind's number as the
// index: Code is 2 and has to find "code" in the third row.
constexpr util::EnumName<InlineText::Kind> kSpanTags[] = {
    {"text", InlineText::Kind::Text}, {"strong", InlineText::Kind::Strong}, {"code", InlineText::Kind::Code}};
// Same order as the alternatives of AssistantContentBlock, because to_json looks the tag up by
// block.index(): a Table has index 5 and gets "table". A new alternative needs its tag at the
// matching place.
constexpr std::array<std::string_view, 6> kBlockTags = {"heading", "paragraph", "ordered_list",
                                                       "unordered_list", "code_block", "table"};

OrvaneError error(std::string text) { return OrvaneError::serialization(std::move(text)); }

// The members of one record, by name in the object form or by position in the
// array form ([tag, field1, field2, ...]).
class Fields {
 public:
  // Accepts {"type":"strong","text":"x"} and ["strong","x"] alike. It checks only that a string
  // tag is present; whether the tag is known is left to the caller. The result points into
  // `value`, which must outlive it.
  static Result<Fields> of(const json& value, std::string_view record) {
    if (value.is_object()) {
      auto tag = value.find("type");
      if (tag == value.end()) return fail(util::FieldReader::missing_field("type"));
      if (!tag->is_string()) return fail(error("invalid type: expected a string for `type` of " + std::string(record)));
      return Fields(value, false, tag->get<std::string>());
    }
    if (value.is_array()) {
      if (value.empty() || !value[0].is_string())
        return fail(error("invalid type: expected a tag string first in " + std::string(record)));
      return Fields(value, true, value[0].get<std::string>());
    }
    return fail(error("invalid type: expected " + std::string(record) + " as a map or a sequence"));
  }

  const std::string& tag() const { return tag_; }

  // Array form: exactly the tag and `count` fields.
  Result<void> expect(std::size_t count) const {
    // of() has refused an empty array, so size() - 1 cannot wrap. For a heading, ["heading",2] has
    // size 2 where count + 1 is 3, and fails with "invalid length 1, expected 2 fields".
    if (array_ && value_->size() != count + 1)
      return fail(error("invalid length " + std::to_string(value_->size() - 1) + ", expected " +
                        std::to_string(count) + " fields"));
    return {};
  }

  const json* get(std::string_view name, std::size_t position) const {
    // `position` counts the fields after the tag, so position 0 is element 1. The index is not
    // checked here, so expect() has to come first.
    if (array_) return &(*value_)[position + 1];
    auto it = value_->find(name);
    // nullptr means the member is absent; a member that holds null comes back as a pointer to that
    // null.
    return it == value_->end() ? nullptr : &*it;
  }

  // Turns an absent member into a missing-field error and leaves the type check to read_as.
  template <typename T>
  Result<T> required(std::string_view name, std::size_t position) const {
    const json* v = get(name, position);
    if (!v) return fail(util::FieldReader::missing_field(name));
    return util::read_as<T>(*v);
  }

 private:
  Fields(const json& value, bool array, std::string tag) : value_(&value), array_(array), tag_(std::move(tag)) {}
  const json* value_;
  bool array_;
  std::string tag_;
};

// Takes the pointer from Fields::get, so nullptr stands for an absent field. read_items also calls
// it, once for each list item.
Result<Segments> read_segments(const json* value, std::string_view name) {
  if (!value) return fail(util::FieldReader::missing_field(name));
  if (!value->is_array()) return fail(error("invalid type: expected a sequence for `" + std::string(name) + "`"));
  Segments out;
  for (const auto& item : *value) {
    auto span = read_inline_text(item);
    if (!span) return fail(span.error());
    out.push_back(std::move(*span));
  }
  return out;
}

// Each item is itself a list of spans, so two one-word items look like
// [[["text","a"]],[["text","b"]]] in the array form.
Result<std::vector<Segments>> read_items(const json* value) {
  if (!value) return fail(util::FieldReader::missing_field("items"));
  if (!value->is_array()) return fail(error("invalid type: expected a sequence for `items`"));
  std::vector<Segments> out;
  for (const auto& item : *value) {
    auto segments = read_segments(&item, "items");
    if (!segments) return fail(segments.error());
    out.push_back(std::move(*segments));
  }
  return out;
}

// Each row is read on its own; its cell count is not compared with the headers or the other rows.
Result<std::vector<std::vector<std::string>>> read_rows(const json* value) {
  if (!value) return fail(util::FieldReader::missing_field("rows"));
  if (!value->is_array()) return fail(error("invalid type: expected a sequence for `rows`"));
  std::vector<std::vector<std::string>> out;
  for (const auto& row : *value) {
    auto cells = util::read_as<std::vector<std::string>>(row);
    if (!cells) return fail(cells.error());
    out.push_back(std::move(*cells));
  }
  return out;
}

ordered_json segments_json(const Segments& segments) {
  // Starting from array() makes an empty list come out as [] rather than null.
  ordered_json out = ordered_json::array();
  for (const auto& s : segments) out.push_back(s);
  return out;
}

ordered_json items_json(const std::vector<Segments>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(segments_json(item));
  return out;
}

}  // namespace

// ordered_json keeps insertion order, which is what puts "type" first.
void to_json(ordered_json& j, const InlineText& span) {
  j = ordered_json::object();
  j["type"] = kSpanTags[static_cast<std::size_t>(span.kind)].name;
  j["text"] = span.text;
}

void to_json(ordered_json& j, const AssistantContentBlock& block) {
  j = ordered_json::object();
  j["type"] = kBlockTags[block.index()];
  // The final else stands for Table, so another alternative added to the variant needs its own
  // branch above it.
  std::visit(
      [&](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, Heading>) {
          j["level"] = b.level;
          j["segments"] = segments_json(b.segments);
        } else if constexpr (std::is_same_v<B, Paragraph>) {
          j["segments"] = segments_json(b.segments);
        } else if constexpr (std::is_same_v<B, OrderedList> || std::is_same_v<B, UnorderedList>) {
          j["items"] = items_json(b.items);
        } else if constexpr (std::is_same_v<B, CodeBlock>) {
          // Both arms are built as ordered_json because the conditional operator needs one common
          // type.
          j["language"] = b.language ? ordered_json(*b.language) : ordered_json(nullptr);
          j["code"] = b.code;
        } else {
          j["headers"] = b.headers;
          j["rows"] = b.rows;
        }
      },
      block);
}

ordered_json blocks_to_json(const ContentBlocks& blocks) {
  ordered_json out = ordered_json::array();
  for (const auto& b : blocks) out.push_back(b);
  return out;
}

Result<InlineText> read_inline_text(const json& value) {
  auto fields = Fields::of(value, "enum InlineText");
  if (!fields) return fail(fields.error());
  // The tag is checked before the length, so an unknown span is reported by its tag and not by a
  // field count.
  auto kind = util::read_enum(fields->tag(), kSpanTags);
  if (!kind) return fail(kind.error());
  if (auto n = fields->expect(1); !n) return fail(n.error());
  auto text = fields->required<std::string>("text", 0);
  if (!text) return fail(text.error());
  return InlineText{*kind, std::move(*text)};
}

// Each branch calls expect() before it reads a field, which keeps the positions within the array.
// ["heading",2,[["text","Hi"]]] gives level 2 from position 0 and one text span from position 1.
Result<AssistantContentBlock> read_content_block(const json& value) {
  auto fields = Fields::of(value, "enum AssistantContentBlock");
  if (!fields) return fail(fields.error());
  const std::string& tag = fields->tag();
  if (tag == "heading") {
    if (auto n = fields->expect(2); !n) return fail(n.error());
    auto level = fields->required<std::uint8_t>("level", 0);
    if (!level) return fail(level.error());
    auto segments = read_segments(fields->get("segments", 1), "segments");
    if (!segments) return fail(segments.error());
    return Heading{*level, std::move(*segments)};
  }
  if (tag == "paragraph") {
    if (auto n = fields->expect(1); !n) return fail(n.error());
    auto segments = read_segments(fields->get("segments", 0), "segments");
    if (!segments) return fail(segments.error());
    return Paragraph{std::move(*segments)};
  }
  if (tag == "ordered_list" || tag == "unordered_list") {
    if (auto n = fields->expect(1); !n) return fail(n.error());
    auto items = read_items(fields->get("items", 0));
    if (!items) return fail(items.error());
    // Both list kinds have the same shape and share one reader; the tag alone decides the type.
    if (tag == "ordered_list") return OrderedList{std::move(*items)};
    return UnorderedList{std::move(*items)};
  }
  if (tag == "code_block") {
    if (auto n = fields->expect(2); !n) return fail(n.error());
    CodeBlock block;
    // Absent and null both leave the language unset. The array form cannot leave it out, since
    // expect(2) wants its slot: ["code_block",null,"x"].
    if (const json* language = fields->get("language", 0); language && !language->is_null()) {
      auto text = util::read_as<std::string>(*language);
      if (!text) return fail(text.error());
      block.language = std::move(*text);
    }
    auto code = fields->required<std::string>("code", 1);
    if (!code) return fail(code.error());
    block.code = std::move(*code);
    return block;
  }
  if (tag == "table") {
    if (auto n = fields->expect(2); !n) return fail(n.error());
    auto headers = fields->required<std::vector<std::string>>("headers", 0);
    if (!headers) return fail(headers.error());
    auto rows = read_rows(fields->get("rows", 1));
    if (!rows) return fail(rows.error());
    return Table{std::move(*headers), std::move(*rows)};
  }
  // Reached when no branch above took the tag, so a block type added only to the variant and
  // kBlockTags could be written but not read back.
  return fail(util::unknown_variant(tag, kBlockTags));
}

// An empty array is valid and gives an empty list.
Result<ContentBlocks> read_content_blocks(const json& value) {
  if (!value.is_array()) return fail(error("invalid type: expected a sequence of content blocks"));
  ContentBlocks out;
  for (const auto& item : value) {
    auto block = read_content_block(item);
    if (!block) return fail(block.error());
    out.push_back(std::move(*block));
  }
  return out;
}

// The parsed value ends with this call; the blocks own their strings, so the result depends on
// neither it nor `text`.
Result<ContentBlocks> read_content_blocks_text(std::string_view text) {
  auto value = util::parse_strict(text);
  if (!value) return fail(value.error());
  return read_content_blocks(*value);
}

}  // namespace orvane::chat::message

// The structured rendering of an assistant reply: blocks (heading, paragraph,
// lists, code, table) and the inline spans inside them, with their JSON form.
// Writing always gives objects with "type" first and every field present
// ("language" null when absent). Reading is lenient about member order and
// extra members, accepts the positional array form, and refuses a missing,
// repeated or mistyped field; a list fails as a whole on one bad element.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contracts/error.hpp"

namespace orvane::chat::message {

struct InlineText {
  enum class Kind : std::uint8_t { Text, Strong, Code };
  Kind kind = Kind::Text;
  std::string text;
  friend bool operator==(const InlineText&, const InlineText&) = default;
};

using Segments = std::vector<InlineText>;

struct Heading {
  std::uint8_t level = 1;
  Segments segments;
  friend bool operator==(const Heading&, const Heading&) = default;
};
struct Paragraph {
  Segments segments;
  friend bool operator==(const Paragraph&, const Paragraph&) = default;
};
struct OrderedList {
  std::vector<Segments> items;
  friend bool operator==(const OrderedList&, const OrderedList&) = default;
};
struct UnorderedList {
  std::vector<Segments> items;
  friend bool operator==(const UnorderedList&, const UnorderedList&) = default;
};
struct CodeBlock {
  std::optional<std::string> language;
  std::string code;
  friend bool operator==(const CodeBlock&, const CodeBlock&) = default;
};
struct Table {
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> rows;
  friend bool operator==(const Table&, const Table&) = default;
};

using AssistantContentBlock = std::variant<Heading, Paragraph, OrderedList, UnorderedList, CodeBlock, Table>;
using ContentBlocks = std::vector<AssistantContentBlock>;

void to_json(nlohmann::ordered_json& j, const InlineText& span);
void to_json(nlohmann::ordered_json& j, const AssistantContentBlock& block);
nlohmann::ordered_json blocks_to_json(const ContentBlocks& blocks);

Result<InlineText> read_inline_text(const nlohmann::json& value);
Result<AssistantContentBlock> read_content_block(const nlohmann::json& value);
Result<ContentBlocks> read_content_blocks(const nlohmann::json& value);
// The stored column text; a key given twice anywhere fails.
Result<ContentBlocks> read_content_blocks_text(std::string_view text);

}  // namespace orvane::chat::message

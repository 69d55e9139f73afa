/*
 * Turns JSON text or a parsed JSON value into one JsonItem tree and reads typed values out of it
 * with located error messages. Text runs through the library's event parser: TrackingIterator
 * notes the last byte read, and ItemBuilder uses that position to stamp each item as its event
 * arrives. When parsing stops early, the partial tree is kept together with the parse error, and
 * the readers return that error only on reaching the cut. Readers therefore test for a cut before
 * they judge a value's type. ReadScope decides which position, if any, a message carries.
 */
#include "util/record_reader.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "util/json_describe.hpp"
#include "util/json_reader.hpp"

namespace orvane::util {

namespace {

using nlohmann::json;
using Kind = JsonItem::Kind;

constexpr int kMaxTextDepth = 127;

// Hands the parser one byte at a time and notes the last one it read, which
// is where each parse event happened.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* at, const char** last_read) : at_(at), last_read_(last_read) {}
  // Only a dereference records the position; advancing does not. The record is reached through a
  // pointer, so copies of the iterator made inside the parser all update the same one.
  reference operator*() const {
    *last_read_ = at_;
    return *at_;
  }
  TrackingIterator& operator++() {
    ++at_;
    return *this;
  }
  TrackingIterator operator++(int) {
    auto before = *this;
    ++at_;
    return before;
  }
  bool operator==(const TrackingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** last_read_;
};

// Builds the item tree from the parser's events.
class ItemBuilder {
 public:
  ItemBuilder(std::string_view text, JsonItem& root) : begin_(text.data()), last_read_(text.data()), root_(root) {}

  // The iterators keep this address, so the builder must stay in place and outlive the parse.
  const char** last_read() { return &last_read_; }

  // In these event handlers true lets the parser go on and false ends the parse.
  bool null() { return add(Kind::Null), true; }
  bool boolean(bool value) { return add(Kind::Boolean).boolean = value, true; }
  // The parser sends negative whole numbers here and the others to number_unsigned: -5 becomes
  // Integer, 5 Unsigned and 5.0 Float. Whole numbers too large for 64 bits arrive as floats.
  bool number_integer(json::number_integer_t value) { return add_number(Kind::Integer).integer = value, true; }
  bool number_unsigned(json::number_unsigned_t value) {
    return add_number(Kind::Unsigned).unsigned_integer = value, true;
  }
  bool number_float(json::number_float_t value, const std::string&) {
    return add_number(Kind::Float).floating = value, true;
  }
  bool string(std::string& value) { return add(Kind::String).text = std::move(value), true; }
  bool binary(json::binary_t&) { return false; }  // never produced from JSON text
  bool start_object(std::size_t) { return open(Kind::Object); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Kind::Array); }
  bool end_array() { return close(); }
  // The key comes before its value, so it is held until add() creates the member. The last byte
  // read at this moment is the key's closing quote, and that is the offset kept.
  bool key(std::string& value) {
    pending_key_ = std::move(value);
    pending_key_at_ = offset();
    has_key_ = true;
    return true;
  }
  // The parser counts bytes from 1 and the tree from 0, so position 5 becomes offset 4; the test
  // for 0 keeps the subtraction from wrapping.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) {
    std::string message = parse_error_text(error);
    // "parse error at line 1, column 5: syntax error while ..." keeps only its reason.
    if (auto colon = message.find(": "); message.starts_with("parse error") && colon != std::string::npos)
      message.erase(0, colon + 2);
    // Once the root value is finished, an error can only concern what follows it, so the parser's
    // own reason is replaced.
    stop(top_done_ ? "trailing characters" : std::move(message), position == 0 ? 0 : position - 1);
    return false;
  }

  // Marks where parsing stopped: a key waiting for its value gets a cut
  // value, and an empty input a cut root.
  void finish() {
    if (!stopped_) return;
    // For the text {"a": the object gets a member "a" of kind Cut, so a reader can still refuse an
    // unknown key before it meets the parse error. A cut between array elements adds no item; the
    // array just stays incomplete.
    if (has_key_ && !open_.empty()) add(Kind::Cut);
    if (!root_set_) {
      root_ = JsonItem{};
      root_.kind = Kind::Cut;
    }
  }

  bool stopped() const { return stopped_; }
  std::string message;
  std::uint32_t message_at = 0;

 private:
  std::uint32_t offset() const { return static_cast<std::uint32_t>(last_read_ - begin_); }

  // Every value enters the tree here: as the root when no container is open, otherwise as the last
  // item of the innermost open one. The returned reference holds only until that container gets
  // its next item.
  JsonItem& add(Kind kind) {
    JsonItem* item;
    if (open_.empty()) {
      item = &root_;
      root_set_ = true;
      // A scalar root is finished at once, while a container root is finished in close().
      if (kind != Kind::Object && kind != Kind::Array) top_done_ = true;
    } else {
      item = &open_.back()->items.emplace_back();
      if (has_key_) {
        item->key = std::move(pending_key_);
        item->key_at = pending_key_at_;
        has_key_ = false;
      }
    }
    item->kind = kind;
    item->at = offset();
    return *item;
  }

  // The lexer reads one byte past a number unless the text ends there.
  JsonItem& add_number(Kind kind) {
    // In "[12]" the parser has read the bracket at offset 3 when the number is reported, so the
    // offset steps back to 2, the last digit. When "12" is the whole text, the last byte read is
    // already that digit and the offset stays 1.
    JsonItem& item = add(kind);
    const char last = *last_read_;
    bool in_number = (last >= '0' && last <= '9') || last == '.' || last == 'e' || last == 'E' || last == '+' || last == '-';
    if (!in_number && item.at > 0) --item.at;
    return item;
  }

  bool open(Kind kind) {
    // With 127 containers open, the next opening bracket stops the parse. The limit bounds the
    // recursion in to_json for trees built from text.
    if (static_cast<int>(open_.size()) >= kMaxTextDepth) {
      stop("recursion limit exceeded", offset());
      return false;
    }
    JsonItem& item = add(kind);
    // Stays false until the closing bracket arrives, so when parsing stops, exactly the containers
    // still open are marked incomplete.
    item.complete = false;
    // The pointer stays valid while the container is open: its parent's item vector grows only
    // when the parent is innermost again, which is after this one has closed.
    open_.push_back(&item);
    return true;
  }

  bool close() {
    JsonItem* item = open_.back();
    item->complete = true;
    item->end = offset();
    open_.pop_back();
    if (open_.empty()) top_done_ = true;
    return true;
  }

  void stop(std::string text, std::size_t at) {
    stopped_ = true;
    message = std::move(text);
    message_at = static_cast<std::uint32_t>(at);
  }

  const char* begin_;
  const char* last_read_;
  JsonItem& root_;
  std::vector<JsonItem*> open_;  // open containers, outermost first
  std::string pending_key_;
  std::uint32_t pending_key_at_ = 0;
  // A separate flag is needed because the empty string is a valid key.
  bool has_key_ = false;
  // Tells that a root value has begun, whereas top_done_ tells that it has ended: after "[1" only
  // this one is true.
  bool root_set_ = false;
  bool top_done_ = false;
  bool stopped_ = false;
};

// Copies a parsed value recursively. Offsets stay 0 and containers stay complete, since there is
// no text to point into. Object members come in the library's sorted key order, without
// duplicates.
void convert(const json& value, JsonItem& out) {
  switch (value.type()) {
    case json::value_t::null:
      out.kind = Kind::Null;
      break;
    case json::value_t::boolean:
      out.kind = Kind::Boolean;
      out.boolean = value.get<bool>();
      break;
    case json::value_t::number_integer:
      out.kind = Kind::Integer;
      out.integer = value.get<std::int64_t>();
      break;
    case json::value_t::number_unsigned:
      out.kind = Kind::Unsigned;
      out.unsigned_integer = value.get<std::uint64_t>();
      break;
    case json::value_t::number_float:
      out.kind = Kind::Float;
      out.floating = value.get<double>();
      break;
    case json::value_t::string:
      out.kind = Kind::String;
      out.text = value.get_ref<const std::string&>();
      break;
    case json::value_t::array:
      out.kind = Kind::Array;
      out.items.resize(value.size());
      for (std::size_t i = 0; i < value.size(); ++i) convert(value[i], out.items[i]);
      break;
    case json::value_t::object: {
      out.kind = Kind::Object;
      out.items.reserve(value.size());
      for (const auto& [key, member] : value.items()) {
        JsonItem& item = out.items.emplace_back();
        item.key = key;
        convert(member, item);
      }
      break;
    }
    default:
      // Kinds that JSON text cannot express, such as binary, are taken as null.
      out.kind = Kind::Null;
      break;
  }
}

// The item as a JSON value; the tree must be complete.
json to_json(const JsonItem& item) {
  switch (item.kind) {
    case Kind::Boolean:
      return item.boolean;
    case Kind::Integer:
      return item.integer;
    case Kind::Unsigned:
      return item.unsigned_integer;
    case Kind::Float:
      return item.floating;
    case Kind::String:
      return item.text;
    case Kind::Array: {
      json out = json::array();
      for (const auto& element : item.items) out.push_back(to_json(element));
      return out;
    }
    case Kind::Object: {
      json out = json::object();
      // Assignment by key lets a later duplicate overwrite an earlier one.
      for (const auto& member : item.items) out[member.key] = to_json(member);
      return out;
    }
    default:
      // Cut would also turn into null here, so callers must rule it out beforehand.
      return nullptr;
  }
}

// Looks at this one node and not at its descendants.
bool tree_complete(const JsonItem& item) { return item.complete && item.kind != Kind::Cut; }

}  // namespace

JsonInput JsonInput::from_value(const json& value) {
  JsonInput input;
  convert(value, input.root_);
  return input;
}

JsonInput JsonInput::from_text(std::string_view text) {
  JsonInput input;
  input.from_text_ = true;
  // Only a view is kept, so the caller's text must outlive the returned input for as long as
  // errors may be located.
  input.text_ = text;
  ItemBuilder builder(text, input.root_);
  TrackingIterator first(text.data(), builder.last_read());
  TrackingIterator last(text.data() + text.size(), builder.last_read());
  // The last argument is strict mode: anything but whitespace after the root is reported as an
  // error. The result can be ignored because the builder records every stop itself.
  json::sax_parse(first, last, &builder, json::input_format_t::json, true);
  builder.finish();
  if (builder.stopped()) {
    input.stopped_ = true;
    input.cut_message_ = std::move(builder.message);
    input.cut_at_ = builder.message_at;
  }
  return input;
}

std::string JsonInput::located(std::string message, std::uint32_t offset) const {
  auto before = text_.substr(0, std::min<std::size_t>(offset, text_.size()));
  auto line = 1 + std::count(before.begin(), before.end(), '\n');
  auto line_start = before.rfind('\n');
  auto column = offset - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
  return fmt::format("{} at line {} column {}", message, line, column);
}

OrvaneError JsonInput::cut() const { return OrvaneError::serialization(located(cut_message_, cut_at_)); }

ReadScope ReadScope::buffered_in(const JsonItem& holder) const {
  // The outermost holder wins: nested calls keep its anchor, so everything inside is reported at
  // the same closing bracket.
  if (buffered_) return *this;
  ReadScope scope = *this;
  scope.buffered_ = true;
  scope.anchor_ = holder.end;
  return scope;
}

OrvaneError ReadScope::error(std::string message, std::uint32_t offset) const {
  // A parsed value has no positions, so its message goes out bare. For text, a buffered scope
  // replaces the given offset with its anchor.
  if (!input_->from_text()) return OrvaneError::serialization(std::move(message));
  return OrvaneError::serialization(input_->located(std::move(message), buffered_ ? anchor_ : offset));
}

OrvaneError ReadScope::too_long(const JsonItem& array, std::size_t fields) const {
  // The wording depends on the source. For 3 elements and 2 fields, buffered content says "invalid
  // length 3, expected 2 elements in sequence", direct text says "trailing characters" at the
  // third element, and a parsed value expects "fewer elements in array".
  if (buffered_)
    return error(invalid_length_message(array.items.size(), fmt::format("{} element{} in sequence", fields,
                                                                        fields == 1 ? "" : "s")),
                 array);
  // Valid only when the array really holds more than `fields` items, which the caller must have
  // established.
  if (input_->from_text()) return error("trailing characters", array.items[fields].at);
  return error(invalid_length_message(array.items.size(), "fewer elements in array"), array);
}

std::string name_list(std::span<const std::string_view> names) {
  std::string out = names.size() > 2 ? "one of " : "";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += names.size() == 2 ? " or " : ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

std::string describe_item(const JsonItem& item) {
  // Containers are named by kind alone, which avoids converting a whole and perhaps incomplete
  // tree for a message.
  switch (item.kind) {
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
    default:
      return describe_value(to_json(item));
  }
}

std::string invalid_type_message(const JsonItem& item, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_item(item), expected);
}

std::string invalid_length_message(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string record_with_fields(std::string_view name, std::size_t fields) {
  return fmt::format("struct {} with {} element{}", name, fields, fields == 1 ? "" : "s");
}

std::string missing_field_message(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field_message(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

OrvaneError unknown_field_error(const ReadScope& scope, const JsonItem& member, std::span<const std::string_view> keys) {
  // Points at the key, since it is the name that is refused and not its value.
  return scope.error(fmt::format("unknown field `{}`, expected {}", member.key, name_list(keys)), member.key_at);
}

Result<void> read_item(const JsonItem& item, const ReadScope& scope, std::string& out) {
  // Without this test a cut value would be reported as a wrong type, hiding the parse error.
  if (item.kind == Kind::Cut) return fail(scope.cut());
  if (item.kind != Kind::String) return fail(scope.error(invalid_type_message(item, "a string"), item));
  out = item.text;
  return {};
}

Result<void> read_item(const JsonItem& item, const ReadScope& scope, std::optional<std::string>& out) {
  if (item.kind == Kind::Null) {
    out.reset();
    return {};
  }
  // Reading into a local leaves `out` untouched when the read fails.
  std::string text;
  if (auto read = read_item(item, scope, text); !read) return read;
  out = std::move(text);
  return {};
}

Result<void> read_item(const JsonItem& item, const ReadScope& scope, bool& out) {
  if (item.kind == Kind::Cut) return fail(scope.cut());
  if (item.kind != Kind::Boolean) return fail(scope.error(invalid_type_message(item, "a boolean"), item));
  out = item.boolean;
  return {};
}

Result<void> read_unsigned(const JsonItem& item, const ReadScope& scope, std::uint64_t max, std::string_view width,
                           std::uint64_t& out) {
  if (item.kind == Kind::Cut) return fail(scope.cut());
  // A parsed value may hold a non-negative number as signed, so both integer kinds are accepted. A
  // negative one is an "invalid value", while a float, even 5.0, is an "invalid type".
  if (item.kind == Kind::Integer && item.integer >= 0) {
    out = static_cast<std::uint64_t>(item.integer);
  } else if (item.kind == Kind::Unsigned) {
    out = item.unsigned_integer;
  } else if (item.kind == Kind::Integer) {
    return fail(scope.error(fmt::format("invalid value: {}, expected {}", describe_item(item), width), item));
  } else {
    return fail(scope.error(invalid_type_message(item, width), item));
  }
  // `out` is already set here: with max 255, an input of 256 fails but leaves 256 in `out`, so
  // callers must not use it after an error.
  if (out > max) return fail(scope.error(fmt::format("invalid value: {}, expected {}", describe_item(item), width), item));
  return {};
}

Result<json> read_free_json(const JsonItem& item, const ReadScope& scope) {
  // An explicit stack walks the whole tree before any conversion, because to_json would quietly
  // turn a cut into null. Only containers and cuts are pushed, as other scalars have nothing left
  // to check.
  std::vector<const JsonItem*> pending{&item};
  while (!pending.empty()) {
    const JsonItem* at = pending.back();
    pending.pop_back();
    if (!tree_complete(*at)) return fail(scope.cut());
    for (const auto& child : at->items)
      if (child.kind == Kind::Array || child.kind == Kind::Object || child.kind == Kind::Cut) pending.push_back(&child);
  }
  return to_json(item);
}

Result<void> read_item(const JsonItem& item, const ReadScope& scope, std::optional<json>& out) {
  if (item.kind == Kind::Null) {
    out.reset();
    return {};
  }
  auto value = read_free_json(item, scope);
  if (!value) return fail(value.error());
  out = std::move(*value);
  return {};
}

Result<std::size_t> read_variant(const JsonItem& item, const ReadScope& scope, std::span<const std::string_view> names) {
  // Names match exactly, and the result is the position in `names`, so the order of that list is
  // part of the caller's contract.
  auto named = [&](const std::string& text, const JsonItem& at) -> Result<std::size_t> {
    auto found = std::find(names.begin(), names.end(), text);
    if (found == names.end())
      return fail(scope.error(fmt::format("unknown variant `{}`, expected {}", text, name_list(names)), at));
    return static_cast<std::size_t>(found - names.begin());
  };
  switch (item.kind) {
    case Kind::Cut:
      return fail(scope.cut());
    case Kind::String:
      return named(item.text, item);
    case Kind::Object: {
      // Has to come before the count: the number of members is not final while the object is cut.
      if (!item.complete) return fail(scope.cut());
      if (item.items.size() != 1)
        return fail(scope.error("invalid value: map, expected map with a single key", item));
      const JsonItem& value = item.items.front();
      // The name is judged before its value, so an unknown name is reported even if the value is
      // wrong too. The position given is the value's, not the key's.
      auto index = named(value.key, value);
      if (!index) return index;
      // {"a": null} is accepted everywhere, {"a": {}} only in buffered content.
      bool unit = value.kind == Kind::Null ||
                  (scope.buffered() && value.kind == Kind::Object && value.items.empty() && value.complete);
      if (value.kind == Kind::Cut) return fail(scope.cut());
      if (!unit) return fail(scope.error(invalid_type_message(value, "unit variant"), value));
      return index;
    }
    default:
      // A text reader met a value that can start no enumerated name.
      if (scope.from_text() && !scope.buffered()) return fail(scope.error("expected value", item));
      return fail(scope.error(invalid_type_message(item, "string or map"), item));
  }
}

}  // namespace orvane::util

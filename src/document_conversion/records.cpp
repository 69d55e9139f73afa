/*
 * Reads conversion results and requests from JSON and writes results back out. Each member type
 * has its own read_value overload, and records are read by walking their described members and
 * calling the overload that fits each one, so nested blocks, tables and assets need no
 * hand-written loops. Both public readers share one entry function that reads the root value and
 * then makes sure the input did not stop early. Enums travel as names, and the position of a name
 * in its list is the enum's numeric value, so lists and enums must keep the same order.
 */
#include "document_conversion/records.hpp"

#include <cmath>

#include "util/record_reader.hpp"

namespace orvane::document_conversion {

// The record reader gets its field list from these descriptions, so a member added to a struct
// must be added here too or it will not be read.
BOOST_DESCRIBE_STRUCT(DocumentBlock, (), (kind, text, confidence, bbox))
BOOST_DESCRIBE_STRUCT(DocumentTable, (), (html, markdown, confidence, bbox))
BOOST_DESCRIBE_STRUCT(DocumentAsset, (), (kind, path))
BOOST_DESCRIBE_STRUCT(DocumentConversionResult, (),
                      (engine, markdown, json, blocks, tables, assets, confidence, capabilities))
BOOST_DESCRIBE_STRUCT(DocumentConvertRequest, (), (path, force_engine))

namespace {

using util::JsonItem;
using util::Presence;
using util::ReadScope;
using Kind = JsonItem::Kind;
using nlohmann::ordered_json;

// Indexed by the value of DocumentEngine: "mark_it_down" is 0 and "paddle_ocr" is 1. Reordering
// either side alone would swap the engines in reading and writing.
constexpr std::string_view kEngineNames[] = {"mark_it_down", "paddle_ocr"};

// One reader per member type, declared first so the member readers below
// find every overload.
Result<void> read_value(const JsonItem& item, const ReadScope& scope, std::string& out);
// Not a template, so overload resolution prefers it to the optional<T> template below for this
// exact type; the optional JSON reader works the same way.
Result<void> read_value(const JsonItem& item, const ReadScope& scope, std::optional<std::string>& out);
Result<void> read_value(const JsonItem& item, const ReadScope& scope, double& out);
Result<void> read_value(const JsonItem& item, const ReadScope& scope, BoundingBox& out);
Result<void> read_value(const JsonItem& item, const ReadScope& scope, std::optional<nlohmann::json>& out);
Result<void> read_value(const JsonItem& item, const ReadScope& scope, DocumentEngine& out);
Result<void> read_value(const JsonItem& item, const ReadScope& scope, PaddleCapability& out);
Result<void> read_value(const JsonItem& item, const ReadScope& scope, DocumentBlock& out);
Result<void> read_value(const JsonItem& item, const ReadScope& scope, DocumentTable& out);
Result<void> read_value(const JsonItem& item, const ReadScope& scope, DocumentAsset& out);
Result<void> read_value(const JsonItem& item, const ReadScope& scope, DocumentConversionResult& out);
Result<void> read_value(const JsonItem& item, const ReadScope& scope, DocumentConvertRequest& out);

// Serves the optional members without an overload of their own, such as confidence, bbox and
// force_engine, by passing the reader of the inner type to the shared helper.
template <typename T>
Result<void> read_value(const JsonItem& item, const ReadScope& scope, std::optional<T>& out) {
  return util::read_nullable(item, scope, out, [](const JsonItem& i, const ReadScope& s, T& v) { return read_value(i, s, v); });
}

// Each element goes through the overload for its own type, so a list of blocks and a list of
// capability names share this one function.
template <typename T>
Result<void> read_value(const JsonItem& item, const ReadScope& scope, std::vector<T>& out) {
  return util::read_sequence(item, scope, out,
                             [](const JsonItem& e, const ReadScope& s, T& value) { return read_value(e, s, value); });
}

// An overload set cannot be a template argument, but a type can: this struct carries all the
// readers into described_fields, and T picks the one to call.
struct Read {
  template <typename T>
  static Result<void> value(const JsonItem& item, const ReadScope& scope, T& out) {
    return read_value(item, scope, out);
  }
};

// Unknown keys are skipped; absent lists keep their empty default.
constexpr util::FieldPresence kBlockPresence[] = {
    {"text", Presence::Optional}, {"confidence", Presence::Optional}, {"bbox", Presence::Optional}};
// A table may lack every one of its keys, unlike a block, whose kind is not listed as optional.
constexpr util::FieldPresence kTablePresence[] = {{"html", Presence::Optional},
                                                  {"markdown", Presence::Optional},
                                                  {"confidence", Presence::Optional},
                                                  {"bbox", Presence::Optional}};
// The engine is the one member not listed here, so it is not marked as a key that may be left out,
// even though the OCR path later overwrites its value.
constexpr util::FieldPresence kResultPresence[] = {
    {"markdown", Presence::Optional},  {"json", Presence::Optional},   {"blocks", Presence::Defaulted},
    {"tables", Presence::Defaulted},   {"assets", Presence::Defaulted}, {"confidence", Presence::Optional},
    {"capabilities", Presence::Defaulted}};
// Keys are given in their JSON spelling, "forceEngine", not in the spelling of the C++ member.
constexpr util::FieldPresence kRequestPresence[] = {{"forceEngine", Presence::Optional}};

// Pairs a record's described members with its presence list. With the default empty list, as for
// DocumentAsset, no key is marked optional or defaulted.
template <typename R>
util::RecordSpec<R> spec(std::string_view name, std::span<const util::FieldPresence> presence = {}) {
  return {name, util::described_fields<R, Read>(presence), true};
}

Result<void> read_value(const JsonItem& item, const ReadScope& scope, std::string& out) {
  return util::read_item(item, scope, out);
}
Result<void> read_value(const JsonItem& item, const ReadScope& scope, std::optional<std::string>& out) {
  return util::read_item(item, scope, out);
}

// Accepts every JSON number form, so a confidence of 1 reads as 1.0. Integers beyond 2^53 may be
// rounded by the conversion. Strings, booleans and null reach the default case and are refused.
Result<void> read_value(const JsonItem& item, const ReadScope& scope, double& out) {
  switch (item.kind) {
    case Kind::Cut:
      return fail(scope.cut());
    case Kind::Integer:
      out = static_cast<double>(item.integer);
      return {};
    case Kind::Unsigned:
      out = static_cast<double>(item.unsigned_integer);
      return {};
    case Kind::Float:
      out = item.floating;
      return {};
    default:
      return fail(scope.error(util::invalid_type_message(item, "f64"), item));
  }
}

Result<void> read_value(const JsonItem& item, const ReadScope& scope, BoundingBox& out) {
  constexpr std::string_view expected = "an array of length 4";
  if (item.kind == Kind::Cut) return fail(scope.cut());
  if (item.kind != Kind::Array) return fail(scope.error(util::invalid_type_message(item, expected), item));
  // Reads at most four elements and leaves the count for later, so an element of the wrong type is
  // reported before a wrong length: ["x", 2] fails on the string. Five numbers are read up to the
  // fourth and then refused for their length.
  for (std::size_t i = 0; i < item.items.size() && i < out.size(); ++i)
    if (auto read = read_value(item.items[i], scope, out[i]); !read) return read;
  // Must precede the length test: an array cut off after two numbers would otherwise be reported
  // as one of length 2, hiding the real failure.
  if (!item.complete) return fail(scope.cut());
  if (item.items.size() != out.size())
    return fail(scope.error(util::invalid_length_message(item.items.size(), expected), item));
  return {};
}

Result<void> read_value(const JsonItem& item, const ReadScope& scope, std::optional<nlohmann::json>& out) {
  return util::read_item(item, scope, out);
}

// Maps a name to the enum value at the same position, so the cast is valid as long as names has no
// more entries than E has enumerators in matching order. On failure out is left untouched.
template <typename E>
Result<void> read_name(const JsonItem& item, const ReadScope& scope, std::span<const std::string_view> names, E& out) {
  auto index = util::read_variant(item, scope, names);
  if (!index) return fail(index.error());
  out = static_cast<E>(*index);
  return {};
}

Result<void> read_value(const JsonItem& item, const ReadScope& scope, DocumentEngine& out) {
  return read_name(item, scope, kEngineNames, out);
}
Result<void> read_value(const JsonItem& item, const ReadScope& scope, PaddleCapability& out) {
  return read_name(item, scope, kPaddleCapabilityNames, out);
}

Result<void> read_value(const JsonItem& item, const ReadScope& scope, DocumentBlock& out) {
  return util::read_record(item, scope, spec<DocumentBlock>("DocumentBlock", kBlockPresence), out);
}
Result<void> read_value(const JsonItem& item, const ReadScope& scope, DocumentTable& out) {
  return util::read_record(item, scope, spec<DocumentTable>("DocumentTable", kTablePresence), out);
}
Result<void> read_value(const JsonItem& item, const ReadScope& scope, DocumentAsset& out) {
  return util::read_record(item, scope, spec<DocumentAsset>("DocumentAsset"), out);
}
Result<void> read_value(const JsonItem& item, const ReadScope& scope, DocumentConversionResult& out) {
  return util::read_record(item, scope, spec<DocumentConversionResult>("DocumentConversionResult", kResultPresence), out);
}
Result<void> read_value(const JsonItem& item, const ReadScope& scope, DocumentConvertRequest& out) {
  return util::read_record(item, scope, spec<DocumentConvertRequest>("DocumentConvertRequest", kRequestPresence), out);
}

// Reads into a default-built T, so members whose keys are absent keep their initial values. On
// failure the partly filled record is discarded and the caller gets just the error.
template <typename T>
Result<T> read_input(const util::JsonInput& input) {
  ReadScope scope(input);
  T out{};
  // An error inside the value is returned first; the stopped test below matters when the value
  // itself was read without trouble.
  if (auto read = read_value(input.root(), scope, out); !read) return fail(read.error());
  if (input.stopped()) return fail(input.cut());  // e.g. characters after the value
  return out;
}

}  // namespace

// The loop is bounded by the name list, not the enum, so an enumerator added without a name would
// be missing here. Indexes 0 to 25 become GeneralOcr to ServingIntegration.
std::vector<PaddleCapability> all_paddle_capabilities() {
  std::vector<PaddleCapability> all;
  for (std::size_t i = 0; i < kPaddleCapabilityNames.size(); ++i) all.push_back(static_cast<PaddleCapability>(i));
  return all;
}

Result<DocumentConversionResult> read_conversion_result(std::string_view text) {
  return read_input<DocumentConversionResult>(util::JsonInput::from_text(text));
}

// Starts from an already parsed value, so there is no source text from which an error could take a
// line or column.
Result<DocumentConvertRequest> read_convert_request(const nlohmann::json& value) {
  return read_input<DocumentConvertRequest>(util::JsonInput::from_value(value));
}

// The value is used as an index without a bounds check, so it must be a declared enumerator. Being
// in the enum's namespace, this overload and the next are found by the JSON library through
// argument-dependent lookup.
void to_json(ordered_json& j, DocumentEngine engine) { j = kEngineNames[static_cast<std::size_t>(engine)]; }
void to_json(ordered_json& j, PaddleCapability capability) {
  j = kPaddleCapabilityNames[static_cast<std::size_t>(capability)];
}

ordered_json to_json(const DocumentConversionResult& result) { return util::record_json(result); }

}  // namespace orvane::document_conversion

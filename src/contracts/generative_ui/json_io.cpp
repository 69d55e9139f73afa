// The record descriptors of the generative UI contract: every record's fields
// in declared order with their presence, read and written by the one engine
// of util/record_reader.hpp. Nodes and patch operations have readers of their
// own: a node holds its component's "type" and "props" beside its own keys
// and reads them last (props are held aside until the kind is known); a patch
// operation is tagged by "op" and read from content held aside.
#include "contracts/generative_ui/json_io.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "util/compact_json.hpp"
#include "util/record_reader.hpp"

namespace orvane::contracts::generative_ui {

namespace {

using util::JsonItem;
using util::Presence;
using util::ReadScope;
using Kind = JsonItem::Kind;
using ReplaceDocument = UiPatchOperationV1::ReplaceDocument;
using ReplaceNode = UiPatchOperationV1::ReplaceNode;
using RemoveNode = UiPatchOperationV1::RemoveNode;
using AppendChild = UiPatchOperationV1::AppendChild;
using SetBinding = UiPatchOperationV1::SetBinding;
using RemoveBinding = UiPatchOperationV1::RemoveBinding;

// --- names -----------------------------------------------------------------

template <typename E>
struct Names;
// A word's position must equal its enumerator's numeric value: the reader casts the found index to
// the enum and the writer indexes the list with the enum. Each list therefore needs one word per
// enumerator, in declared order. No assertion compares the two, so both have to be edited
// together.
#define ENUM_NAMES(E, ...)                                     \
  template <>                                                  \
  struct Names<E> {                                            \
    static constexpr std::string_view list[] = {__VA_ARGS__}; \
  };
ENUM_NAMES(UiGap, "small", "medium", "large")
ENUM_NAMES(StackDirection, "vertical", "horizontal")
ENUM_NAMES(TextStyle, "body", "heading", "caption")
ENUM_NAMES(TextTone, "primary", "muted", "success", "warning", "danger")
ENUM_NAMES(SemanticTone, "neutral", "positive", "negative", "warning")
ENUM_NAMES(ChartVariant, "line", "bar", "area")
ENUM_NAMES(TableAlign, "start", "center", "end")
ENUM_NAMES(RiskSeverity, "low", "medium", "high", "critical")
ENUM_NAMES(StepStatus, "pending", "running", "completed", "failed", "waiting_approval")
ENUM_NAMES(InputType, "text", "number", "date")
ENUM_NAMES(ActionStyle, "primary", "secondary", "destructive")
ENUM_NAMES(DataSensitivity, "public", "private", "restricted")
ENUM_NAMES(UiArtifactStatus, "draft", "ready", "failed", "archived")
#undef ENUM_NAMES

constexpr std::string_view kComponentTypes[] = {
    "grid",         "stack",           "tabs",     "text",          "kpi",         "chart",
    "table",        "filter",          "exception_list", "summary", "risk_card",   "comparison",
    "evidence_viewer", "document_preview", "progress", "timeline",   "step_detail", "approval_card",
    "artifact_gallery", "form",        "input",    "select",        "action_bar"};
// This checks the count only. The order matters as much: entry 3, "text", must stand where
// TextProps stands in the variant, because the index is used for the name when writing and for the
// reader when reading. Two swapped names would still compile.
static_assert(std::size(kComponentTypes) == std::variant_size_v<UiComponentV1>);

// Each name sits at the position of its alternative in UiPatchOperationV1::Operation;
// "remove_node" is at 2 and so selects the reader that fills a RemoveNode.
constexpr std::string_view kOperationNames[] = {"replace_document", "replace_node", "remove_node",
                                                "append_child",     "set_binding",  "remove_binding"};
// As with the component names, a missing entry stops the build but a wrong order does not.
static_assert(std::size(kOperationNames) == std::variant_size_v<UiPatchOperationV1::Operation>);

// --- one reader and writer per member type -----------------------------------

#define CONTRACT_RECORDS(X)                                                                                   \
  X(GridProps) X(StackProps) X(TabsProps) X(TextProps) X(KpiProps) X(ChartProps) X(TableProps) X(FilterProps) \
  X(ExceptionListProps) X(SummaryProps) X(RiskCardProps) X(ComparisonProps) X(EvidenceViewerProps)            \
  X(DocumentPreviewProps) X(ProgressProps) X(TimelineProps) X(StepDetailProps) X(ApprovalCardProps)           \
  X(ArtifactGalleryProps) X(FormProps) X(InputProps) X(SelectProps) X(ActionBarProps) X(ChartSeries)          \
  X(TableColumn) X(SelectOption) X(UiActionV1) X(DataBindingV1) X(UiDocumentV1)
// The overloads are declared ahead of the templates below because those call read_item and
// write_item on element types. Argument-dependent lookup does not see into an unnamed namespace,
// so an overload declared after a template would not be found from it. The declarations also let
// nodes, child lists and documents refer to one another.
#define DECLARE_RECORD_IO(R)                                                \
  Result<void> read_item(const JsonItem& item, const ReadScope& scope, R& out); \
  void write_item(std::string& out, const R& value);
CONTRACT_RECORDS(DECLARE_RECORD_IO)
#define DECLARE_READ(R) Result<void> read_item(const JsonItem& item, const ReadScope& scope, R& out);
DECLARE_READ(UiNodeV1)
DECLARE_READ(UiArtifactPatchV1)
DECLARE_READ(UiPatchOperationV1)
DECLARE_READ(ReplaceDocument)
DECLARE_READ(ReplaceNode)
DECLARE_READ(RemoveNode)
DECLARE_READ(AppendChild)
DECLARE_READ(SetBinding)
DECLARE_READ(RemoveBinding)
#undef DECLARE_READ
void write_item(std::string& out, const UiNodeV1& node);
void write_item(std::string& out, const UiArtifactV1& artifact);

using util::read_item;

// Serves each enum that has a Names list. For UiArtifactStatus the word "archived" is found at
// index 3, which becomes Archived. A word that is not accepted returns the error and leaves out
// unchanged.
template <typename E>
  requires std::is_enum_v<E>
Result<void> read_item(const JsonItem& item, const ReadScope& scope, E& out) {
  auto index = util::read_variant(item, scope, Names<E>::list);
  if (!index) return fail(index.error());
  out = static_cast<E>(*index);
  return {};
}

// Reads into 64 bits first, with the maximum of Int as the limit: 255 for u8, 65535 for u16. That
// limit is what keeps the narrowing cast from dropping high bits. The width word is the Int's name
// as read_unsigned is to know it, and has to match the type of out.
template <typename Int>
Result<void> read_counter(const JsonItem& item, const ReadScope& scope, std::string_view width, Int& out) {
  std::uint64_t value = 0;
  if (auto read = util::read_unsigned(item, scope, std::numeric_limits<Int>::max(), width, value); !read) return read;
  out = static_cast<Int>(value);
  return {};
}
Result<void> read_item(const JsonItem& item, const ReadScope& scope, std::uint8_t& out) {
  return read_counter(item, scope, "u8", out);
}
Result<void> read_item(const JsonItem& item, const ReadScope& scope, std::uint16_t& out) {
  return read_counter(item, scope, "u16", out);
}
Result<void> read_item(const JsonItem& item, const ReadScope& scope, std::uint64_t& out) {
  return read_counter(item, scope, "u64", out);
}

// The lambda is needed because read_item is an overload set and cannot be passed by name; inside
// it the element type selects the overload. For a node's children this leads back to the node
// reader, so the recursion is as deep as the tree.
template <typename T>
Result<void> read_item(const JsonItem& item, const ReadScope& scope, std::vector<T>& out) {
  return util::read_sequence(item, scope, out,
                             [](const JsonItem& e, const ReadScope& s, T& value) { return read_item(e, s, value); });
}

void write_item(std::string& out, const std::string& text) { util::append_json_string(out, text); }
// An absent text becomes null here and its key stays. Dropping the key as well is the job of
// OMITTED_FIELD, which tests the member before this writer matters.
void write_item(std::string& out, const OptionalText& text) {
  if (text) util::append_json_string(out, *text);
  else out += "null";
}
// A string literal passed to write_item would land in this overload, since pointer to bool is
// preferred over building a std::string. Fixed JSON pieces are therefore appended with += instead.
void write_item(std::string& out, bool flag) { out += flag ? "true" : "false"; }
// The largest 64-bit value has 20 digits, so 24 characters suffice and to_chars cannot run out of
// room. It writes no terminator; the returned pointer marks the end of the digits.
void write_item(std::string& out, std::uint64_t number) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
}
// The cast selects the 64-bit overload. Without it the call would match this same function and
// recurse without end.
void write_item(std::string& out, std::uint8_t number) { write_item(out, static_cast<std::uint64_t>(number)); }
void write_item(std::string& out, std::uint16_t number) { write_item(out, static_cast<std::uint64_t>(number)); }
// An absent schema and a schema that is itself JSON null both come out as null, so the output does
// not tell them apart.
void write_item(std::string& out, const std::optional<nlohmann::json>& value) {
  if (value) util::append_compact_json(out, *value);
  else out += "null";
}

// The value indexes the list with no range check, so it must be a declared enumerator. The word is
// written with its JSON quotes.
template <typename E>
  requires std::is_enum_v<E>
void write_item(std::string& out, E value) {
  util::append_json_string(out, Names<E>::list[static_cast<std::size_t>(value)]);
}

// An empty vector gives [], not null. Records, nodes and plain strings all pass through here, each
// element written by the overload for its type.
template <typename T>
void write_item(std::string& out, const std::vector<T>& items) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The comma goes before each element but the first, so two elements give [a,b] with none
    // trailing.
    if (i) out.push_back(',');
    write_item(out, items[i]);
  }
  out.push_back(']');
}

// --- record descriptors ------------------------------------------------------

template <typename R>
struct Spec;

// The member's own type selects the read_item overload, so changing a type in the struct changes
// the accepted JSON without an edit here. The lambda captures nothing, which lets it stand in the
// constexpr field tables.
#define READ_MEMBER(R, member) [](const JsonItem& v, const ReadScope& s, R& r) { return read_item(v, s, r.member); }
#define WRITE_MEMBER(R, member) [](std::string& o, const R& r) { write_item(o, r.member); }
// A field that is read and written, only read, or only written.
#define FIELD(R, member, key, presence) \
  util::FieldSpec<R> { key, Presence::presence, READ_MEMBER(R, member), WRITE_MEMBER(R, member) }
// The writer slot is null, so a record with such a field must not be given a DEFINE_RECORD_WRITE.
// The patch and its operations get only a reader further down.
#define IN_FIELD(R, member, key) \
  util::FieldSpec<R> { key, Presence::Required, READ_MEMBER(R, member), nullptr }
// The reverse case: the reader slot is null, and UiArtifactV1, the record built from these, is
// defined with a writer only. Its optional texts have no omission test and their writer gives null
// when absent.
#define OUT_FIELD(R, member, key) \
  util::FieldSpec<R> { key, Presence::Required, nullptr, WRITE_MEMBER(R, member) }
// The last lambda answers whether the field is left out, using the member's own conversion to
// bool. That suits an optional, where it means absent; on a plain number it would also be true for
// 0.
#define OMITTED_FIELD(R, member, key)                                                                    \
  util::FieldSpec<R> {                                                                                   \
    key, Presence::Omitted, READ_MEMBER(R, member), WRITE_MEMBER(R, member), [](const R& r) { return !r.member; } \
  }
// The fields array must come before spec, which refers to it. The lenient flag makes the record
// skip keys it does not know; it is true only for patch operations, whose object still carries
// "op" when it is read.
#define RECORD_SPEC(R, error_name, lenient_record, ...)                                  \
  template <>                                                                            \
  struct Spec<R> {                                                                       \
    static constexpr util::FieldSpec<R> fields[] = {__VA_ARGS__};                        \
    static constexpr util::RecordSpec<R> spec{error_name, fields, lenient_record};       \
  };
// The struct's name doubles as the record's name in the spec, so renaming a struct changes that
// text too. Passing false keeps unknown keys from being skipped.
#define RECORD(R, ...) RECORD_SPEC(R, #R, false, __VA_ARGS__)

// A struct member without an entry in its record is neither read nor written. Entry order is
// output order, so this one gives {"value":"a","label":"A"}. The key is given separately from the
// member name, as JSON uses camelCase here: capability_id is "capabilityId".
RECORD(SelectOption, FIELD(SelectOption, value, "value", Required), FIELD(SelectOption, label, "label", Required))
RECORD(ChartSeries, FIELD(ChartSeries, key, "key", Required), FIELD(ChartSeries, label, "label", Required),
       FIELD(ChartSeries, color, "color", Optional))
RECORD(TableColumn, FIELD(TableColumn, key, "key", Required), FIELD(TableColumn, label, "label", Required),
       FIELD(TableColumn, align, "align", Defaulted))
RECORD(UiActionV1, FIELD(UiActionV1, id, "id", Required), FIELD(UiActionV1, label, "label", Required),
       FIELD(UiActionV1, capability_id, "capabilityId", Required),
       OMITTED_FIELD(UiActionV1, capability_version, "capabilityVersion"),
       OMITTED_FIELD(UiActionV1, schema_hash, "schemaHash"), FIELD(UiActionV1, style, "style", Defaulted),
       FIELD(UiActionV1, requires_confirmation, "requiresConfirmation", Required))

RECORD(GridProps, FIELD(GridProps, columns, "columns", Required), FIELD(GridProps, gap, "gap", Defaulted))
RECORD(StackProps, FIELD(StackProps, direction, "direction", Defaulted), FIELD(StackProps, gap, "gap", Defaulted))
RECORD(TabsProps, FIELD(TabsProps, labels, "labels", Required),
       (util::FieldSpec<TabsProps>{"defaultIndex", Presence::Defaulted,
                                   [](const JsonItem& v, const ReadScope& s, TabsProps& r) {
                                     // Written out by hand instead of with FIELD because the
                                     // generic 64-bit reader names its width "u64", while this
                                     // field is to be known as "usize". The accepted range is the
                                     // same, the full 64 bits.
                                     return util::read_unsigned(v, s, std::numeric_limits<std::uint64_t>::max(),
                                                                "usize", r.default_index);
                                   },
                                   WRITE_MEMBER(TabsProps, default_index)}))
RECORD(TextProps, FIELD(TextProps, text, "text", Required), FIELD(TextProps, tone, "tone", Defaulted),
       FIELD(TextProps, style, "style", Defaulted))
RECORD(KpiProps, FIELD(KpiProps, label, "label", Required), FIELD(KpiProps, value, "value", Required),
       FIELD(KpiProps, change, "change", Optional), FIELD(KpiProps, tone, "tone", Defaulted))
RECORD(ChartProps, FIELD(ChartProps, title, "title", Required), FIELD(ChartProps, binding_id, "bindingId", Required),
       FIELD(ChartProps, x_key, "xKey", Required), FIELD(ChartProps, series, "series", Required),
       FIELD(ChartProps, variant, "variant", Defaulted))
RECORD(TableProps, FIELD(TableProps, title, "title", Optional), FIELD(TableProps, binding_id, "bindingId", Required),
       FIELD(TableProps, columns, "columns", Required), FIELD(TableProps, page_size, "pageSize", Defaulted))
RECORD(FilterProps, FIELD(FilterProps, label, "label", Required), FIELD(FilterProps, binding_id, "bindingId", Required),
       FIELD(FilterProps, field, "field", Required), FIELD(FilterProps, options, "options", Required))
RECORD(ExceptionListProps, FIELD(ExceptionListProps, title, "title", Required),
       FIELD(ExceptionListProps, binding_id, "bindingId", Required),
       FIELD(ExceptionListProps, empty_text, "emptyText", Required))
RECORD(SummaryProps, FIELD(SummaryProps, title, "title", Required), FIELD(SummaryProps, body, "body", Required))
RECORD(RiskCardProps, FIELD(RiskCardProps, title, "title", Required), FIELD(RiskCardProps, detail, "detail", Required),
       FIELD(RiskCardProps, severity, "severity", Defaulted),
       FIELD(RiskCardProps, evidence_ref, "evidenceRef", Optional))
RECORD(ComparisonProps, FIELD(ComparisonProps, title, "title", Required),
       FIELD(ComparisonProps, binding_id, "bindingId", Required),
       FIELD(ComparisonProps, left_label, "leftLabel", Required),
       FIELD(ComparisonProps, right_label, "rightLabel", Required))
#define TITLED_BINDING(R) \
  RECORD(R, FIELD(R, title, "title", Required), FIELD(R, binding_id, "bindingId", Required))
TITLED_BINDING(EvidenceViewerProps)
TITLED_BINDING(DocumentPreviewProps)
TITLED_BINDING(TimelineProps)
TITLED_BINDING(ArtifactGalleryProps)
#undef TITLED_BINDING
RECORD(ProgressProps, FIELD(ProgressProps, label, "label", Required), FIELD(ProgressProps, value, "value", Required),
       FIELD(ProgressProps, detail, "detail", Optional))
RECORD(StepDetailProps, FIELD(StepDetailProps, title, "title", Required),
       FIELD(StepDetailProps, detail, "detail", Required), FIELD(StepDetailProps, status, "status", Required))
RECORD(ApprovalCardProps, FIELD(ApprovalCardProps, title, "title", Required),
       FIELD(ApprovalCardProps, detail, "detail", Required),
       FIELD(ApprovalCardProps, action_id, "actionId", Required))
RECORD(FormProps, FIELD(FormProps, title, "title", Optional), FIELD(FormProps, action_id, "actionId", Required),
       FIELD(FormProps, submit_label, "submitLabel", Required))
RECORD(InputProps, FIELD(InputProps, name, "name", Required), FIELD(InputProps, label, "label", Required),
       FIELD(InputProps, placeholder, "placeholder", Optional),
       FIELD(InputProps, input_type, "inputType", Defaulted), FIELD(InputProps, required, "required", Required))
RECORD(SelectProps, FIELD(SelectProps, name, "name", Required), FIELD(SelectProps, label, "label", Required),
       FIELD(SelectProps, options, "options", Required), FIELD(SelectProps, required, "required", Required))
RECORD(ActionBarProps, FIELD(ActionBarProps, actions, "actions", Required))

RECORD(DataBindingV1, FIELD(DataBindingV1, id, "id", Required), FIELD(DataBindingV1, schema, "schema", Optional),
       FIELD(DataBindingV1, sensitivity, "sensitivity", Required),
       FIELD(DataBindingV1, data_ref, "dataRef", Required))
RECORD(UiDocumentV1, FIELD(UiDocumentV1, root, "root", Required),
       FIELD(UiDocumentV1, bindings, "bindings", Defaulted))
RECORD(UiArtifactPatchV1, IN_FIELD(UiArtifactPatchV1, artifact_id, "artifactId"),
       IN_FIELD(UiArtifactPatchV1, base_hash, "baseHash"), IN_FIELD(UiArtifactPatchV1, sequence, "sequence"),
       IN_FIELD(UiArtifactPatchV1, operations, "operations"))
RECORD(UiArtifactV1, OUT_FIELD(UiArtifactV1, id, "id"), OUT_FIELD(UiArtifactV1, owner_user_id, "ownerUserId"),
       OUT_FIELD(UiArtifactV1, session_id, "sessionId"), OUT_FIELD(UiArtifactV1, message_id, "messageId"),
       OUT_FIELD(UiArtifactV1, execution_id, "executionId"), OUT_FIELD(UiArtifactV1, workflow_id, "workflowId"),
       OUT_FIELD(UiArtifactV1, schema_version, "schemaVersion"), OUT_FIELD(UiArtifactV1, title, "title"),
       OUT_FIELD(UiArtifactV1, summary, "summary"), OUT_FIELD(UiArtifactV1, status, "status"),
       OUT_FIELD(UiArtifactV1, sequence, "sequence"), OUT_FIELD(UiArtifactV1, document_hash, "documentHash"),
       OUT_FIELD(UiArtifactV1, document, "document"), OUT_FIELD(UiArtifactV1, created_at, "createdAt"),
       OUT_FIELD(UiArtifactV1, updated_at, "updatedAt"))

// The operations skip keys that are not their fields ("op" among them).
#define OPERATION(R, ...) RECORD_SPEC(R, "variant UiPatchOperationV1::" #R, true, __VA_ARGS__)
OPERATION(ReplaceDocument, IN_FIELD(ReplaceDocument, document, "document"))
OPERATION(ReplaceNode, IN_FIELD(ReplaceNode, node_id, "node_id"), IN_FIELD(ReplaceNode, node, "node"))
OPERATION(RemoveNode, IN_FIELD(RemoveNode, node_id, "node_id"))
OPERATION(AppendChild, IN_FIELD(AppendChild, parent_id, "parent_id"), IN_FIELD(AppendChild, node, "node"))
OPERATION(SetBinding, IN_FIELD(SetBinding, binding, "binding"))
OPERATION(RemoveBinding, IN_FIELD(RemoveBinding, binding_id, "binding_id"))
#undef OPERATION

#define DEFINE_RECORD_READ(R) \
  Result<void> read_item(const JsonItem& item, const ReadScope& scope, R& out) { \
    return util::read_record(item, scope, Spec<R>::spec, out);                     \
  }
#define DEFINE_RECORD_WRITE(R) \
  void write_item(std::string& out, const R& value) { util::write_record(out, Spec<R>::spec, value); }
#define DEFINE_RECORD_IO(R) DEFINE_RECORD_READ(R) DEFINE_RECORD_WRITE(R)
CONTRACT_RECORDS(DEFINE_RECORD_IO)
DEFINE_RECORD_READ(UiArtifactPatchV1)
DEFINE_RECORD_READ(ReplaceDocument)
DEFINE_RECORD_READ(ReplaceNode)
DEFINE_RECORD_READ(RemoveNode)
DEFINE_RECORD_READ(AppendChild)
DEFINE_RECORD_READ(SetBinding)
DEFINE_RECORD_READ(RemoveBinding)
DEFINE_RECORD_WRITE(UiArtifactV1)

// --- nodes -------------------------------------------------------------------

using ComponentReader = Result<UiComponentV1> (*)(const JsonItem&, const ReadScope&);

// Each instance reads one kind of props. The record is default-built and then filled, and it
// enters the variant by position, so the result's index is I. A failed read returns before a
// component is built.
template <std::size_t I>
Result<UiComponentV1> read_component(const JsonItem& props, const ReadScope& scope) {
  std::variant_alternative_t<I, UiComponentV1> record;
  if (auto read = read_item(props, scope, record); !read) return fail(read.error());
  return UiComponentV1(std::in_place_index<I>, std::move(record));
}

// Expands to one function pointer per index, so entry k holds the reader of alternative k and the
// table follows the variant without manual upkeep.
template <std::size_t... I>
constexpr std::array<ComponentReader, sizeof...(I)> component_readers(std::index_sequence<I...>) {
  return {&read_component<I>...};
}
// Indexed by a position in kComponentTypes: "text" is found at 3, and entry 3 reads TextProps.
constexpr auto kComponentReaders = component_readers(std::make_index_sequence<std::variant_size_v<UiComponentV1>>());

// "id" and "children" are read when met; every other member is held aside
// and read once the node's own keys are known.
Result<void> read_item(const JsonItem& item, const ReadScope& scope, UiNodeV1& out) {
  // Input that broke off has its own kind and is tested first; otherwise it would be reported as a
  // value of the wrong type.
  if (item.kind == Kind::Cut) return fail(scope.cut());
  if (item.kind != Kind::Object) return fail(scope.error(util::invalid_type_message(item, "struct UiNodeV1"), item));
  bool has_id = false;
  // Used only to notice a second "children" key. A node without the key is accepted and keeps the
  // list it came with, which is empty for a new node.
  bool has_children = false;
  std::vector<const JsonItem*> aside;
  for (const JsonItem& member : item.items) {
    const bool is_id = member.key == "id";
    if (is_id || member.key == "children") {
      bool& seen = is_id ? has_id : has_children;
      // A repeated key fails before its value is read, so the first value is never overwritten.
      if (seen) return fail(scope.error(util::duplicate_field_message(member.key), member.key_at));
      seen = true;
      auto read = is_id ? read_item(member, scope, out.id) : read_item(member, scope, out.children);
      if (!read) return read;
      continue;
    }
    // A member held aside is not read until later, so a break inside it has to be noticed now.
    // Otherwise a half-read "props" could lead to a misleading complaint about its contents.
    if (!member.complete || member.kind == Kind::Cut) return fail(scope.cut());
    // Only pointers are kept. They point into item.items, which stays unchanged for the whole
    // call.
    aside.push_back(&member);
  }
  // Comes before the check for "id": when the object never closed, the key may simply not have
  // arrived yet, and the break is the real cause.
  if (!item.complete) return fail(scope.cut());
  if (!has_id) return fail(scope.error(util::missing_field_message("id"), item.end));

  // From here on, errors about the members held aside are made through this scope and no longer
  // through the caller's.
  const ReadScope held = scope.buffered_in(item);
  const JsonItem* type = nullptr;
  const JsonItem* props = nullptr;
  std::size_t kind = 0;
  // "type" may follow "props", so this pass only remembers the props and works out the kind. With
  // {"props":{},"type":"text","id":"n1"} the props are noted first, then the kind becomes 3, and
  // only after the loop are the props read as TextProps.
  for (const JsonItem* member : aside) {
    if (member->key == "type") {
      if (type) return fail(held.error(util::duplicate_field_message("type"), *member));
      type = member;
      // Resolved as soon as it is met, so an unknown type name is reported ahead of missing props.
      auto index = util::read_variant(*member, held, kComponentTypes);
      if (!index) return fail(index.error());
      kind = *index;
    } else if (member->key == "props") {
      if (props) return fail(held.error(util::duplicate_field_message("props"), *member));
      props = member;
    }
  }
  // The check must precede the use of kind, which starts at 0. Without it a node lacking a type
  // would be read as a grid.
  if (!type) return fail(held.error(util::missing_field_message("type"), item));
  if (!props) return fail(held.error(util::missing_field_message("props"), item));
  auto component = kComponentReaders[kind](*props, held);
  if (!component) return fail(component.error());
  out.component = std::move(*component);
  // Unknown keys are refused last, so when a node has both bad props and a stray key, the props
  // error is the one returned.
  for (const JsonItem* member : aside)
    if (member->key != "type" && member->key != "props")
      return fail(held.error("unknown field `" + member->key + "`", *member));
  return {};
}

// The key order is fixed as id, type, props, children, whatever order was read. Children are
// written even for a leaf, as [], and nested nodes come back here through the vector overload.
void write_item(std::string& out, const UiNodeV1& node) {
  out += "{\"id\":";
  write_item(out, node.id);
  out += ",\"type\":";
  util::append_json_string(out, kComponentTypes[node.component.index()]);
  out += ",\"props\":";
  // The visit passes the concrete props struct, whose type selects its record writer. The name
  // before it comes from the same variant index, so the two agree.
  std::visit([&out](const auto& props) { write_item(out, props); }, node.component);
  out += ",\"children\":";
  write_item(out, node.children);
  out.push_back('}');
}

// --- patch operations --------------------------------------------------------

using OperationReader = Result<UiPatchOperationV1> (*)(const JsonItem&, const ReadScope&);

// The fields arrive either as the whole object, "op" included, or as an array with the name
// already removed. Both go to the same record reader for alternative I.
template <std::size_t I>
Result<UiPatchOperationV1> read_operation(const JsonItem& fields, const ReadScope& scope) {
  std::variant_alternative_t<I, UiPatchOperationV1::Operation> operation;
  if (auto read = read_item(fields, scope, operation); !read) return fail(read.error());
  return UiPatchOperationV1{UiPatchOperationV1::Operation(std::in_place_index<I>, std::move(operation))};
}

template <std::size_t... I>
constexpr std::array<OperationReader, sizeof...(I)> operation_readers(std::index_sequence<I...>) {
  return {&read_operation<I>...};
}
// Shares its index with kOperationNames, so "append_child", at 3, is read into an AppendChild.
constexpr auto kOperationReaders =
    operation_readers(std::make_index_sequence<std::variant_size_v<UiPatchOperationV1::Operation>>());

// An object with "op" anywhere among its keys, or an array of the name
// followed by the operation's fields.
Result<void> read_item(const JsonItem& item, const ReadScope& outer, UiPatchOperationV1& out) {
  if (item.kind == Kind::Cut) return fail(outer.cut());
  const ReadScope scope = outer.buffered_in(item);
  if (item.kind != Kind::Object && item.kind != Kind::Array)
    return fail(scope.error(util::invalid_type_message(item, "internally tagged enum UiPatchOperationV1"), item));
  // Tested before looking for "op", so an object that broke off early is reported as cut and not
  // as lacking its tag.
  if (!item.complete) return fail(scope.cut());
  // Starts out as the missing-tag error, which both branches return when they find no tag: an
  // object without "op", or an empty array. Otherwise the chosen reader's result replaces it.
  Result<UiPatchOperationV1> read = fail(scope.error(util::missing_field_message("op"), item));
  if (item.kind == Kind::Object) {
    const JsonItem* op = nullptr;
    for (const JsonItem& member : item.items) {
      // The scan goes on after a match so that a second "op" is caught, wherever it stands.
      if (member.key != "op") continue;
      if (op) return fail(scope.error(util::duplicate_field_message("op"), member));
      op = &member;
    }
    if (!op) return fail(read.error());
    auto index = util::read_variant(*op, scope, kOperationNames);
    if (!index) return fail(index.error());
    // The object is passed on whole, tag included. This works because the operation records skip
    // keys that are not theirs.
    read = kOperationReaders[*index](item, scope);
  } else {
    if (item.items.empty()) return fail(read.error());
    auto index = util::read_variant(item.items.front(), scope, kOperationNames);
    if (!index) return fail(index.error());
    // A new array is built from copies of the elements after the name, so the record reader sees
    // fields only: ["remove_node","n1"] becomes ["n1"], and "n1" is read as node_id.
    JsonItem fields;
    fields.kind = Kind::Array;
    fields.items.assign(item.items.begin() + 1, item.items.end());
    read = kOperationReaders[*index](fields, scope);
  }
  if (!read) return fail(read.error());
  // The target is replaced only after the whole operation has been read, so a failure leaves it as
  // it was.
  out = std::move(*read);
  return {};
}

// --- entry points ------------------------------------------------------------

template <typename T>
Result<T> read_input(const util::JsonInput& input) {
  ReadScope scope(input);
  // The readers fill this value in place and may stop halfway. As it is local and returned only on
  // success, a partly filled result does not reach the caller.
  T out{};
  if (auto read = read_item(input.root(), scope, out); !read) return fail(read.error());
  if (input.stopped()) return fail(input.cut());  // e.g. characters after the value
  return out;
}

}  // namespace

// Uses the same table as the writer, so the name equals the "type" in the JSON. The view points to
// static text and stays valid after the component is gone.
std::string_view component_type(const UiComponentV1& component) { return kComponentTypes[component.index()]; }

// The body is visible in this source file alone, so callers elsewhere can link only the types
// instantiated below.
template <typename T>
Result<T> deserialize(const nlohmann::json& value) {
  return read_input<T>(util::JsonInput::from_value(value));
}

// Differs from deserialize only in where the input comes from; both share read_input and so the
// same rules and checks.
template <typename T>
Result<T> deserialize_text(std::string_view text) {
  return read_input<T>(util::JsonInput::from_text(text));
}

// Produces both entry points for T, so a type is readable from a parsed value and from text alike.
// T needs a read_item overload and a default value.
#define INSTANTIATE_READERS(T)                                     \
  template Result<T> deserialize<T>(const nlohmann::json& value); \
  template Result<T> deserialize_text<T>(std::string_view text);
INSTANTIATE_READERS(UiDocumentV1)
INSTANTIATE_READERS(UiNodeV1)
INSTANTIATE_READERS(DataBindingV1)
INSTANTIATE_READERS(UiActionV1)
INSTANTIATE_READERS(UiArtifactPatchV1)
INSTANTIATE_READERS(UiPatchOperationV1)
INSTANTIATE_READERS(UiArtifactStatus)
INSTANTIATE_READERS(DataSensitivity)
INSTANTIATE_READERS(ActionStyle)

void serialize(std::string& out, const UiDocumentV1& document) { write_item(out, document); }
// Like its siblings, it appends to out without clearing it, so a caller can place the value inside
// a larger JSON text that it is building.
void serialize(std::string& out, const UiNodeV1& node) { write_item(out, node); }
void serialize(std::string& out, const DataBindingV1& binding) { write_item(out, binding); }
void serialize(std::string& out, const UiActionV1& action) { write_item(out, action); }
// The document is nested as a JSON object, not as a quoted string of JSON.
void serialize(std::string& out, const UiArtifactV1& artifact) { write_item(out, artifact); }
// Appends a JSON string with its quotes, so Draft adds "draft" including both quote marks.
void serialize(std::string& out, UiArtifactStatus status) { write_item(out, status); }
void serialize(std::string& out, DataSensitivity sensitivity) { write_item(out, sensitivity); }
void serialize(std::string& out, ActionStyle style) { write_item(out, style); }

}  // namespace orvane::contracts::generative_ui

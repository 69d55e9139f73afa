// The properties records of the 23 component kinds, their three nested
// records and the enumerations they use, each field in declared order (the
// order of the written keys and of the positional form). Defaults are the
// member initialisers; an optional text without a value is nullopt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane::contracts::generative_ui {

// Values count up from 0 in declaration order, so Medium is 1. GridProps and StackProps start at
// Medium through their member initialisers, whereas a bare UiGap{} would be Small.
enum class UiGap : std::uint8_t { Small, Medium, Large };
enum class StackDirection : std::uint8_t { Vertical, Horizontal };
enum class TextStyle : std::uint8_t { Body, Heading, Caption };
enum class TextTone : std::uint8_t { Primary, Muted, Success, Warning, Danger };
// A scoped type of its own: its Warning cannot be mixed up with the one in TextTone without an
// explicit cast.
enum class SemanticTone : std::uint8_t { Neutral, Positive, Negative, Warning };
enum class ChartVariant : std::uint8_t { Line, Bar, Area };
enum class TableAlign : std::uint8_t { Start, Center, End };
enum class RiskSeverity : std::uint8_t { Low, Medium, High, Critical };
enum class StepStatus : std::uint8_t { Pending, Running, Completed, Failed, WaitingApproval };
enum class InputType : std::uint8_t { Text, Number, Date };
enum class ActionStyle : std::uint8_t { Primary, Secondary, Destructive };

using OptionalText = std::optional<std::string>;

// An action bound to a tool capability, declared by an action bar.
struct UiActionV1 {
  std::string id;
  std::string label;
  std::string capability_id;
  OptionalText capability_version;  // left out of the written form when absent
  OptionalText schema_hash;         // likewise
  ActionStyle style = ActionStyle::Primary;
  bool requires_confirmation = false;
  // Compares every member, so a field added later joins the comparison without further work. An
  // absent optional text differs from an empty one: a schema_hash of nullopt does not equal "".
  bool operator==(const UiActionV1&) const = default;
};

// Both members are plain strings, so a brace initialiser with the two swapped still compiles;
// value comes first, then label.
struct SelectOption {
  std::string value;
  std::string label;
  bool operator==(const SelectOption&) const = default;
};

// As an aggregate it can be built with fewer values than members: {"rev", "Revenue"} sets key and
// label and leaves color at nullopt.
struct ChartSeries {
  std::string key;
  std::string label;
  OptionalText color;
  bool operator==(const ChartSeries&) const = default;
};

struct TableColumn {
  std::string key;
  std::string label;
  TableAlign align = TableAlign::Start;
  bool operator==(const TableColumn&) const = default;
};

struct GridProps {
  // The type holds 0 to 255 and the record checks no range, so a default-built grid has 0 columns
  // until one is set. Streaming the field with << prints a character, not a number, unless it is
  // cast first.
  std::uint8_t columns = 0;
  UiGap gap = UiGap::Medium;
  bool operator==(const GridProps&) const = default;
};

struct StackProps {
  StackDirection direction = StackDirection::Vertical;
  UiGap gap = UiGap::Medium;
  bool operator==(const StackProps&) const = default;
};

struct TabsProps {
  std::vector<std::string> labels;
  // Unsigned, so a negative index cannot be stored. Nothing here ties it to labels.size(): with
  // empty labels even the default 0 matches no entry.
  std::uint64_t default_index = 0;
  bool operator==(const TabsProps&) const = default;
};

struct TextProps {
  std::string text;
  TextTone tone = TextTone::Primary;
  TextStyle style = TextStyle::Body;
  bool operator==(const TextProps&) const = default;
};

struct KpiProps {
  std::string label;
  std::string value;
  OptionalText change;
  SemanticTone tone = SemanticTone::Neutral;
  bool operator==(const KpiProps&) const = default;
};

struct ChartProps {
  std::string title;
  // A text reference only; the record holds no binding, so whether the id exists cannot be told
  // from here.
  std::string binding_id;
  std::string x_key;
  // Order counts in the comparison below: the same series listed in another order make two charts
  // unequal.
  std::vector<ChartSeries> series;
  ChartVariant variant = ChartVariant::Line;
  bool operator==(const ChartProps&) const = default;
};

struct TableProps {
  OptionalText title;
  std::string binding_id;
  std::vector<TableColumn> columns;
  // Holds at most 65535; a larger number has to be rejected before it is stored, because an
  // unsigned conversion would wrap it (65536 becomes 0).
  std::uint16_t page_size = 20;
  bool operator==(const TableProps&) const = default;
};

struct FilterProps {
  std::string label;
  std::string binding_id;
  std::string field;
  std::vector<SelectOption> options;
  bool operator==(const FilterProps&) const = default;
};

struct ExceptionListProps {
  std::string title;
  std::string binding_id;
  std::string empty_text;
  bool operator==(const ExceptionListProps&) const = default;
};

struct SummaryProps {
  std::string title;
  std::string body;
  bool operator==(const SummaryProps&) const = default;
};

struct RiskCardProps {
  std::string title;
  std::string detail;
  // Set explicitly because Medium is not the zero value: RiskSeverity{} on its own would be Low.
  RiskSeverity severity = RiskSeverity::Medium;
  OptionalText evidence_ref;
  bool operator==(const RiskCardProps&) const = default;
};

struct ComparisonProps {
  std::string title;
  std::string binding_id;
  std::string left_label;
  std::string right_label;
  bool operator==(const ComparisonProps&) const = default;
};

// Four distinct records with the same two fields; errors name each by its own name.
struct EvidenceViewerProps {
  std::string title;
  std::string binding_id;
  bool operator==(const EvidenceViewerProps&) const = default;
};

struct DocumentPreviewProps {
  std::string title;
  std::string binding_id;
  bool operator==(const DocumentPreviewProps&) const = default;
};

struct TimelineProps {
  std::string title;
  std::string binding_id;
  bool operator==(const TimelineProps&) const = default;
};

struct ArtifactGalleryProps {
  std::string title;
  std::string binding_id;
  bool operator==(const ArtifactGalleryProps&) const = default;
};

struct ProgressProps {
  std::string label;
  // An 8-bit unsigned number from 0 to 255, with no narrower limit applied by the record.
  std::uint8_t value = 0;
  OptionalText detail;
  bool operator==(const ProgressProps&) const = default;
};

struct StepDetailProps {
  std::string title;
  std::string detail;
  StepStatus status = StepStatus::Pending;
  bool operator==(const StepDetailProps&) const = default;
};

struct ApprovalCardProps {
  std::string title;
  std::string detail;
  // Refers to an action by its id text alone; the action's own fields, such as
  // requires_confirmation, are not copied here.
  std::string action_id;
  bool operator==(const ApprovalCardProps&) const = default;
};

struct FormProps {
  OptionalText title;
  std::string action_id;
  std::string submit_label;
  bool operator==(const FormProps&) const = default;
};

struct InputProps {
  std::string name;
  std::string label;
  OptionalText placeholder;
  InputType input_type = InputType::Text;
  bool required = false;
  bool operator==(const InputProps&) const = default;
};

struct SelectProps {
  std::string name;
  std::string label;
  // A vector keeps the given order and does not reject two options with the same value.
  std::vector<SelectOption> options;
  bool required = false;
  bool operator==(const SelectProps&) const = default;
};

struct ActionBarProps {
  // The actions are held by value, so copying the bar copies each of them and a change to one copy
  // does not reach the other.
  std::vector<UiActionV1> actions;
  bool operator==(const ActionBarProps&) const = default;
};

}  // namespace orvane::contracts::generative_ui

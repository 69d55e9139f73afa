// The generative UI document contract: a tree of typed component nodes, the
// document's data bindings, and the actions that action bars declare. Plain
// values with deep copies; how they are read and written is json_io.hpp, what
// a valid document is lives in src/generative_ui.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contracts/generative_ui/props.hpp"

namespace orvane::contracts::generative_ui {

enum class DataSensitivity : std::uint8_t { Public, Private, Restricted };

struct DataBindingV1 {
  std::string id;
  std::optional<nlohmann::json> schema;  // a JSON Schema, written with sorted keys
  DataSensitivity sensitivity = DataSensitivity::Public;
  std::string data_ref;
  bool operator==(const DataBindingV1&) const = default;
};

// The 23 component kinds, in declared order: the index is the kind.
using UiComponentV1 =
    std::variant<GridProps, StackProps, TabsProps, TextProps, KpiProps, ChartProps, TableProps, FilterProps,
                 ExceptionListProps, SummaryProps, RiskCardProps, ComparisonProps, EvidenceViewerProps,
                 DocumentPreviewProps, ProgressProps, TimelineProps, StepDetailProps, ApprovalCardProps,
                 ArtifactGalleryProps, FormProps, InputProps, SelectProps, ActionBarProps>;

// The "type" name of a component kind ("grid" ... "action_bar").
std::string_view component_type(const UiComponentV1& component);

struct UiNodeV1 {
  std::string id;
  UiComponentV1 component;
  std::vector<UiNodeV1> children;  // in display order
  bool operator==(const UiNodeV1&) const = default;
};

struct UiDocumentV1 {
  UiNodeV1 root;
  std::vector<DataBindingV1> bindings;
  bool operator==(const UiDocumentV1&) const = default;
};

}  // namespace orvane::contracts::generative_ui

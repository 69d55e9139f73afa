// The rules a readable UI document must also keep, applied in a fixed order
// with only the first violation reported: canonical size, tree depth and
// node count, identifiers, per-kind bounds, unique ids in three separate name
// spaces, and references from components to bindings and actions. Plus the
// small JSON-Schema subset that checks a UI action's input and the check of a
// document's actions against the capability catalog. Pure functions; every
// failure is OrvaneError::validation with a fixed English message.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <span>
#include <string>
#include <string_view>

#include "contracts/error.hpp"
#include "contracts/generative_ui/document.hpp"
#include "tools/capability/executable_node.hpp"

namespace orvane::generative_ui {

inline constexpr std::size_t kMaxDocumentBytes = 524288;
inline constexpr int kMaxTreeLevels = 12;
inline constexpr int kMaxTreeNodes = 200;

Result<void> validate_ui_document(const contracts::generative_ui::UiDocumentV1& document);

// "^[A-Za-z0-9][A-Za-z0-9_.:-]{0,127}$"; fails with "invalid " + label.
Result<void> validate_identifier(std::string_view value, std::string_view label);

// Evaluates `type`, `enum`, `required`, `additionalProperties` false,
// `properties` and `items`; `path` names the value in messages.
Result<void> validate_schema_value(const nlohmann::json& schema, const nlohmann::json& value, const std::string& path);
Result<void> validate_ui_action_input(const nlohmann::json& schema, const nlohmann::json& input);

// Every declared action must name a current, available capability.
Result<void> validate_document_action_catalog(const contracts::generative_ui::UiDocumentV1& document,
                                              std::span<const tools::capability::ExecutableToolNodeV1> nodes);

}  // namespace orvane::generative_ui

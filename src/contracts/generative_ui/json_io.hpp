// Reading and writing the generative UI records. Readers are strict: keys
// exactly as declared, in any order, none unknown or repeated, nothing
// converted; the one exception is a patch operation, which skips keys that
// are not its fields. A reader takes a parsed value (keys sorted, each once)
// or JSON text (keys in input order; a repeated key fails; every message ends
// with its line and column) and gives the record or one serialization error.
// Writers append compact JSON with every key in declared order: absent
// optional texts as null, defaults written out, except an action's
// `capabilityVersion` and `schemaHash`, which are left out when absent. The
// written document is the canonical text that is stored and hashed.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "contracts/error.hpp"
#include "contracts/generative_ui/artifact.hpp"
#include "contracts/generative_ui/document.hpp"
#include "contracts/generative_ui/props.hpp"

namespace orvane::contracts::generative_ui {

// Defined for UiDocumentV1, UiNodeV1, DataBindingV1, UiActionV1,
// UiArtifactPatchV1, UiPatchOperationV1, UiArtifactStatus, DataSensitivity
// and ActionStyle; properties records are read as part of their node.
template <typename T>
Result<T> deserialize(const nlohmann::json& value);
template <typename T>
Result<T> deserialize_text(std::string_view text);

void serialize(std::string& out, const UiDocumentV1& document);
void serialize(std::string& out, const UiNodeV1& node);
void serialize(std::string& out, const DataBindingV1& binding);
void serialize(std::string& out, const UiActionV1& action);
void serialize(std::string& out, const UiArtifactV1& artifact);
void serialize(std::string& out, UiArtifactStatus status);
void serialize(std::string& out, DataSensitivity sensitivity);
void serialize(std::string& out, ActionStyle style);

template <typename T>
std::string to_json_text(const T& record) {
  std::string out;
  serialize(out, record);
  return out;
}

}  // namespace orvane::contracts::generative_ui

// A stored UI artifact as the page receives it (written only), and the patch
// that changes an artifact's document (read only).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "contracts/generative_ui/document.hpp"

namespace orvane::contracts::generative_ui {

// The numeric value is the index into the status names in json_io.cpp, so Archived, value 3, is
// written as "archived". Inserting or moving an enumerator means changing that name list in the
// same way.
enum class UiArtifactStatus : std::uint8_t { Draft, Ready, Failed, Archived };

// A new member reaches the page only after it gets its own entry in the UiArtifactV1 record of
// json_io.cpp; the order there, not here, sets the order of the JSON keys.
struct UiArtifactV1 {
  std::string id;
  OptionalText owner_user_id;
  std::string session_id;
  OptionalText message_id;
  OptionalText execution_id;
  OptionalText workflow_id;
  std::uint16_t schema_version = 1;
  std::string title;
  OptionalText summary;
  UiArtifactStatus status = UiArtifactStatus::Draft;
  std::uint64_t sequence = 0;
  std::string document_hash;
  UiDocumentV1 document;
  std::string created_at;
  std::string updated_at;
  bool operator==(const UiArtifactV1&) const = default;
};

// One change, tagged by "op" in JSON; its field keys are snake_case.
struct UiPatchOperationV1 {
  struct ReplaceDocument {
    UiDocumentV1 document;
    bool operator==(const ReplaceDocument&) const = default;
  };
  struct ReplaceNode {
    std::string node_id;
    UiNodeV1 node;
    bool operator==(const ReplaceNode&) const = default;
  };
  struct RemoveNode {
    std::string node_id;
    bool operator==(const RemoveNode&) const = default;
  };
  struct AppendChild {
    std::string parent_id;
    UiNodeV1 node;
    bool operator==(const AppendChild&) const = default;
  };
  struct SetBinding {
    DataBindingV1 binding;
    bool operator==(const SetBinding&) const = default;
  };
  struct RemoveBinding {
    std::string binding_id;
    bool operator==(const RemoveBinding&) const = default;
  };
  using Operation = std::variant<ReplaceDocument, ReplaceNode, RemoveNode, AppendChild, SetBinding, RemoveBinding>;

  // A default-built operation holds ReplaceDocument, the first alternative, with a default-built
  // document. The alternative's position picks its "op" name and its reader, so reordering the
  // variant means reordering the name table too.
  Operation operation;
  bool operator==(const UiPatchOperationV1&) const = default;
};

struct UiArtifactPatchV1 {
  std::string artifact_id;
  std::string base_hash;
  std::uint64_t sequence = 0;
  std::vector<UiPatchOperationV1> operations;  // applied in order
  bool operator==(const UiArtifactPatchV1&) const = default;
};

}  // namespace orvane::contracts::generative_ui

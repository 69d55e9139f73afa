// The document hash and patch application. The hash is SHA-256 over the
// canonical text of a valid document; a patch names the hash it was made
// against and the next sequence number, runs its operations in order on a
// copy, and yields a new artifact only when the result is valid again.
#pragma once

#include <string>
#include <string_view>

#include "contracts/error.hpp"
#include "contracts/generative_ui/artifact.hpp"

namespace orvane::generative_ui {

inline constexpr std::size_t kMaxPatchOperations = 100;

// 64 lower-case hex digits, or the document's first violation.
Result<std::string> hash_ui_document(const contracts::generative_ui::UiDocumentV1& document);

Result<contracts::generative_ui::UiArtifactV1> apply_ui_patch(const contracts::generative_ui::UiArtifactV1& artifact,
                                                              const contracts::generative_ui::UiArtifactPatchV1& patch);

// The first action with that id in pre-order, or nullptr.
const contracts::generative_ui::UiActionV1* find_ui_action(const contracts::generative_ui::UiDocumentV1& document,
                                                           std::string_view action_id);

}  // namespace orvane::generative_ui

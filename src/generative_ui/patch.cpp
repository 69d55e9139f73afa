/*
 * Hashes UI documents, applies patches to artifacts and finds actions by id. apply_ui_patch checks
 * the patch's target, base hash, sequence and size before it copies the artifact, then sends the
 * operations one by one through apply, which picks a tree or binding edit by variant type. The
 * finished copy is validated and hashed again. The input artifact is not modified, and a failure
 * at any step returns only the error.
 */
#include "generative_ui/patch.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include "contracts/generative_ui/json_io.hpp"
#include "generative_ui/validation.hpp"
#include "util/sha256.hpp"

namespace orvane::generative_ui {

namespace {

namespace ui = contracts::generative_ui;
using Operation = ui::UiPatchOperationV1;

// The document must already be valid; both callers check that first. The hash covers the
// serializer's exact text, so a change in member order or number format changes it.
std::string canonical_hash(const ui::UiDocumentV1& document) {
  std::string text;
  text.reserve(128);
  ui::serialize(text, document);
  return util::sha256_hex(text);
}

// Each child is matched before the search descends into it.
bool replace_node(ui::UiNodeV1& node, const std::string& id, const ui::UiNodeV1& replacement) {
  // The replacement takes over the whole subtree, children included, and may carry a different id.
  // The starting node itself is not tested, so the caller handles the root.
  for (auto& child : node.children) {
    if (child.id == id) {
      child = replacement;
      return true;
    }
    if (replace_node(child, id, replacement)) return true;
  }
  return false;
}

// All direct children are matched before the search descends.
bool remove_node(ui::UiNodeV1& node, const std::string& id) {
  // With children A, which contains X, and then X itself, this removes the direct child, whereas
  // replace_node would reach the X inside A first. This matters when an earlier operation has left
  // an id in the tree twice.
  auto match = std::find_if(node.children.begin(), node.children.end(), [&](const auto& c) { return c.id == id; });
  if (match != node.children.end()) {
    node.children.erase(match);
    return true;
  }
  // any_of is used for its side effect: it stops at the first subtree that removed a node, so at
  // most one is removed.
  return std::any_of(node.children.begin(), node.children.end(), [&](auto& c) { return remove_node(c, id); });
}

// The pointer leads into the tree and can dangle once a children vector on its path changes, so
// use it before any other edit.
ui::UiNodeV1* find_node_mut(ui::UiNodeV1& node, const std::string& id) {
  if (node.id == id) return &node;
  for (auto& child : node.children)
    if (auto* found = find_node_mut(child, id)) return found;
  return nullptr;
}

const ui::UiActionV1* find_action(const ui::UiNodeV1& node, std::string_view action_id) {
  if (const auto* bar = std::get_if<ui::ActionBarProps>(&node.component))
    for (const auto& action : bar->actions)
      if (action.id == action_id) return &action;
  for (const auto& child : node.children)
    if (const auto* found = find_action(child, action_id)) return found;
  return nullptr;
}

// The branch is chosen at compile time for each operation type. The final else takes whatever is
// not named above it, so a new operation type needs its own branch before it.
Result<void> apply(ui::UiDocumentV1& document, const Operation& operation) {
  auto not_found = [](const std::string& id) { return fail(OrvaneError::validation("node not found: " + id)); };
  return std::visit(
      [&](const auto& op) -> Result<void> {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, Operation::ReplaceDocument>) {
          document = op.document;
        } else if constexpr (std::is_same_v<Op, Operation::ReplaceNode>) {
          if (document.root.id == op.node_id) document.root = op.node;
          else if (!replace_node(document.root, op.node_id, op.node)) return not_found(op.node_id);
        } else if constexpr (std::is_same_v<Op, Operation::RemoveNode>) {
          // A document holds its root by value and cannot exist without one.
          if (document.root.id == op.node_id) return fail(OrvaneError::validation("cannot remove root node"));
          if (!remove_node(document.root, op.node_id)) return not_found(op.node_id);
        } else if constexpr (std::is_same_v<Op, Operation::AppendChild>) {
          ui::UiNodeV1* parent = find_node_mut(document.root, op.parent_id);
          if (!parent) return not_found(op.parent_id);
          parent->children.push_back(op.node);
        } else if constexpr (std::is_same_v<Op, Operation::SetBinding>) {
          auto& bindings = document.bindings;
          // An existing binding is overwritten in place and keeps its position; only a new id is
          // appended.
          auto same = std::find_if(bindings.begin(), bindings.end(), [&](const auto& b) { return b.id == op.binding.id; });
          if (same != bindings.end()) *same = op.binding;
          else bindings.push_back(op.binding);
        } else {
          if (std::erase_if(document.bindings, [&](const auto& b) { return b.id == op.binding_id; }) == 0)
            return fail(OrvaneError::validation("binding not found: " + op.binding_id));
        }
        return {};
      },
      operation.operation);
}

}  // namespace

Result<std::string> hash_ui_document(const ui::UiDocumentV1& document) {
  if (auto valid = validate_ui_document(document); !valid) return fail(valid.error());
  return canonical_hash(document);
}

Result<ui::UiArtifactV1> apply_ui_patch(const ui::UiArtifactV1& artifact, const ui::UiArtifactPatchV1& patch) {
  if (patch.artifact_id != artifact.id) return fail(OrvaneError::validation("patch artifact id mismatch"));
  if (patch.base_hash != artifact.document_hash) return fail(OrvaneError::validation("stale UI patch base hash"));
  constexpr auto kLast = std::numeric_limits<std::uint64_t>::max();
  // Sequence 7 expects a patch numbered 8. At the largest 64-bit value the expected number stays
  // there instead of wrapping to 0.
  const std::uint64_t next_sequence = artifact.sequence == kLast ? kLast : artifact.sequence + 1;
  if (patch.sequence != next_sequence) return fail(OrvaneError::validation("UI patch sequence must advance by one"));
  if (patch.operations.empty() || patch.operations.size() > kMaxPatchOperations)
    return fail(OrvaneError::validation("UI patch must contain 1 to 100 operations"));

  // Work happens on a copy: if the third operation fails, the first two are discarded with it.
  ui::UiArtifactV1 next = artifact;
  for (const auto& operation : patch.operations)
    if (auto applied = apply(next.document, operation); !applied) return fail(applied.error());
  // Validation waits until all operations have run, so a patch may pass through invalid states,
  // for example by appending a node before setting the binding it names.
  if (auto valid = validate_ui_document(next.document); !valid) return fail(valid.error());
  // The document has just been validated, so the hash is taken directly instead of through
  // hash_ui_document, which would validate again.
  next.document_hash = canonical_hash(next.document);
  next.sequence = patch.sequence;
  return next;
}

// The result points into the document and is valid only while the document lives unchanged.
const ui::UiActionV1* find_ui_action(const ui::UiDocumentV1& document, std::string_view action_id) {
  return find_action(document.root, action_id);
}

}  // namespace orvane::generative_ui

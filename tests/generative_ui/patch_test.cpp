/*
 * Exercises patching of a stored UI artifact, the document hash that patches are based on, and the
 * lookup of actions in a document. Most tests build one small artifact with a real hash, wrap
 * operations in a patch that names that hash and the next sequence, and compare either the patched
 * copy or the exact error text. The hash must be computed after the document is filled in, or
 * every patch would be refused as stale. Operations run in order on a working copy, and the
 * finished document must also pass the document rules.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <string>
#include <vector>

#include "contracts/generative_ui/json_io.hpp"
#include "generative_ui/patch.hpp"
#include "util/sha256.hpp"

namespace orvane::generative_ui {
namespace {

namespace ui = contracts::generative_ui;
using Op = ui::UiPatchOperationV1;
using nlohmann::json;

ui::UiNodeV1 patch_stack_node(std::string id, std::vector<ui::UiNodeV1> children = {}) {
  return {std::move(id), ui::StackProps{}, std::move(children)};
}

ui::DataBindingV1 patch_binding(std::string id, std::string ref = "ref") {
  return {std::move(id), std::nullopt, ui::DataSensitivity::Public, std::move(ref)};
}

// root → a (→ a1), b; bindings b1, b2.
ui::UiArtifactV1 patch_stored_artifact() {
  ui::UiArtifactV1 artifact;
  artifact.id = "art";
  artifact.session_id = "s";
  artifact.title = "Title";
  artifact.status = ui::UiArtifactStatus::Ready;
  artifact.sequence = 5;
  artifact.created_at = "2026-01-01";
  artifact.updated_at = "2026-01-02";
  artifact.document = {patch_stack_node("root", {patch_stack_node("a", {patch_stack_node("a1")}), patch_stack_node("b")}),
                       {patch_binding("b1"), patch_binding("b2")}};
  artifact.document_hash = *hash_ui_document(artifact.document);
  return artifact;
}

// Builds a patch that passes the id, hash and sequence guards, so a failure comes from the
// operations. With the artifact at the largest sequence the addition would wrap to 0, which is why
// that case sets its sequence by hand.
ui::UiArtifactPatchV1 patch_next(const ui::UiArtifactV1& artifact, std::vector<Op> operations) {
  return {artifact.id, artifact.document_hash, artifact.sequence + 1, std::move(operations)};
}

// Folds both outcomes into one string so that tables of cases can compare text. It also checks
// that each refusal is a validation error.
std::string patch_failure(const ui::UiArtifactV1& artifact, const ui::UiArtifactPatchV1& patch) {
  auto patched = apply_ui_patch(artifact, patch);
  if (patched) return "applied";
  EXPECT_EQ(patched.error().kind(), OrvaneError::Kind::Validation);
  return patched.error().detail();
}

std::vector<std::string> patch_child_ids(const ui::UiNodeV1& node) {
  std::vector<std::string> ids;
  for (const auto& child : node.children) ids.push_back(child.id);
  return ids;
}

TEST(GenerativeUiPatchTest, GuardsComeInOrder) {
  const auto artifact = patch_stored_artifact();
  const Op remove_b{Op::RemoveNode{"b"}};
  auto patch = patch_next(artifact, {remove_b});

  // This patch has a wrong id, a stale hash and no operations, yet the id is reported. The next
  // one keeps the last two faults and reports the hash, which fixes the order of those checks.
  auto other = patch;
  other.artifact_id = "other";
  other.base_hash = "stale";
  other.operations.clear();
  EXPECT_EQ(patch_failure(artifact, other), "patch artifact id mismatch");
  auto stale = patch;
  stale.base_hash = "stale";
  stale.operations.clear();
  EXPECT_EQ(patch_failure(artifact, stale), "stale UI patch base hash");
  // The stored sequence is 5, so 5 (a replay) and 7 (a gap) are both refused and 6 is the one
  // accepted value.
  for (std::uint64_t sequence : {artifact.sequence, artifact.sequence + 2}) {
    auto wrong = patch;
    wrong.sequence = sequence;
    EXPECT_EQ(patch_failure(artifact, wrong), "UI patch sequence must advance by one");
  }
  // Both counts lie just outside the range, and the accepted patch below has exactly 100. Setting
  // the same binding repeatedly is legal, so the count is the one thing that can fail.
  for (std::size_t count : {0u, 101u}) {
    auto sized = patch_next(artifact, std::vector<Op>(count, Op{Op::SetBinding{patch_binding("b1", "x")}}));
    EXPECT_EQ(patch_failure(artifact, sized), "UI patch must contain 1 to 100 operations") << count;
  }
  EXPECT_EQ(patch_failure(artifact, patch_next(artifact, std::vector<Op>(100, Op{Op::SetBinding{patch_binding("b1", "x")}}))),
            "applied");

  // At the top of the range the next sequence stays at the maximum instead of wrapping to 0, so an
  // artifact there can still be patched. The base hash still matches because the sequence is not
  // part of the hashed document.
  auto last = artifact;
  last.sequence = std::numeric_limits<std::uint64_t>::max();
  auto at_last = patch;
  at_last.sequence = last.sequence;
  EXPECT_EQ(patch_failure(last, at_last), "applied");
}

TEST(GenerativeUiPatchTest, OperationsWorkOnTheTreeAndBindings) {
  const auto artifact = patch_stored_artifact();
  // Each call starts again from the stored artifact, so results do not build up from one block to
  // the next.
  auto apply_ops = [&](std::vector<Op> operations) { return apply_ui_patch(artifact, patch_next(artifact, operations)); };

  // The root may be replaced, even by a node with another id, although removing it is an error.
  auto new_root = apply_ops({Op{Op::ReplaceNode{"root", patch_stack_node("top", {patch_stack_node("z")})}}});
  ASSERT_TRUE(new_root) << new_root.error().detail();
  EXPECT_EQ(new_root->document.root.id, "top");
  EXPECT_EQ(patch_child_ids(new_root->document.root), std::vector<std::string>{"z"});

  auto replaced = apply_ops({Op{Op::ReplaceNode{"a1", patch_stack_node("a2")}}});
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->document.root.children[0].children[0].id, "a2");

  auto removed = apply_ops({Op{Op::RemoveNode{"a"}}});
  ASSERT_TRUE(removed);
  EXPECT_EQ(patch_child_ids(removed->document.root), std::vector<std::string>{"b"});  // subtree gone, sibling moved up

  // Later operations see the result of earlier ones: new is appended and then found by its id, and
  // tail is added and removed again, which leaves the root's children as they were.
  auto added_then_changed = apply_ops({Op{Op::AppendChild{"a1", patch_stack_node("new")}},
                                       Op{Op::ReplaceNode{"new", patch_stack_node("newer")}},
                                       Op{Op::AppendChild{"root", patch_stack_node("tail")}}, Op{Op::RemoveNode{"tail"}}});
  ASSERT_TRUE(added_then_changed) << added_then_changed.error().detail();
  EXPECT_EQ(patch_child_ids(added_then_changed->document.root.children[0].children[0]), std::vector<std::string>{"newer"});
  EXPECT_EQ(patch_child_ids(added_then_changed->document.root), (std::vector<std::string>{"a", "b"}));

  // Setting an existing id replaces that binding in its place, so b2 stays at index 1, while the
  // unknown b3 goes to the end.
  auto bindings = apply_ops({Op{Op::SetBinding{patch_binding("b2", "changed")}}, Op{Op::SetBinding{patch_binding("b3")}}});
  ASSERT_TRUE(bindings);
  ASSERT_EQ(bindings->document.bindings.size(), 3u);
  EXPECT_EQ(bindings->document.bindings[1].data_ref, "changed");
  EXPECT_EQ(bindings->document.bindings[2].id, "b3");

  // Replacing the document also drops b1 and b2, and the next operation looks up its parent in the
  // new tree.
  auto whole = apply_ops({Op{Op::ReplaceDocument{{patch_stack_node("only"), {}}}}, Op{Op::AppendChild{"only", patch_stack_node("c")}}});
  ASSERT_TRUE(whole);
  EXPECT_EQ(ui::to_json_text(whole->document), ui::to_json_text(ui::UiDocumentV1{patch_stack_node("only", {patch_stack_node("c")}), {}}));

  struct Case {
    std::vector<Op> operations;
    std::string error;
  };
  // Its binding b1 exists, so 31 columns, one above the limit, is the only rule it breaks.
  ui::UiNodeV1 wide_table{"t", ui::TableProps{std::nullopt, "b1", std::vector<ui::TableColumn>(31, {"k", "K"})}, {}};
  // The first five cases fail while an operation runs; a1 is missing in the fourth because
  // removing a took its subtree along. In the last three the operation itself can be carried out,
  // and the resulting document breaks a rule.
  const std::vector<Case> failures = {
      {{Op{Op::RemoveNode{"root"}}}, "cannot remove root node"},
      {{Op{Op::RemoveNode{"zz"}}}, "node not found: zz"},
      {{Op{Op::ReplaceNode{"zz", patch_stack_node("y")}}}, "node not found: zz"},
      {{Op{Op::RemoveNode{"a"}}, Op{Op::AppendChild{"a1", patch_stack_node("y")}}}, "node not found: a1"},
      {{Op{Op::RemoveBinding{"x"}}}, "binding not found: x"},
      {{Op{Op::AppendChild{"b", wide_table}}}, "table columns or page size are out of bounds"},
      {{Op{Op::AppendChild{"b", {"f", ui::FormProps{std::nullopt, "x", "Go"}, {}}}}}, "unknown action id: x"},
      {{Op{Op::AppendChild{"b", patch_stack_node("a1")}}}, "duplicate node id: a1"},
  };
  for (const auto& c : failures) EXPECT_EQ(patch_failure(artifact, patch_next(artifact, c.operations)), c.error);
  EXPECT_EQ(artifact, patch_stored_artifact());  // the input is never changed
}

TEST(GenerativeUiPatchTest, ResultCarriesTheNewHashAndKeepsTheRest) {
  const auto artifact = patch_stored_artifact();
  auto patched = apply_ui_patch(artifact, patch_next(artifact, {Op{Op::RemoveBinding{"b1"}}}));
  ASSERT_TRUE(patched);
  // Patching updates the sequence, from 5 to 6, and the hash. The timestamp stays as stored, so a
  // caller that wants a new one has to set it.
  EXPECT_EQ(patched->sequence, 6u);
  EXPECT_EQ(patched->document_hash, *hash_ui_document(patched->document));
  EXPECT_NE(patched->document_hash, artifact.document_hash);
  EXPECT_EQ(patched->status, artifact.status);
  EXPECT_EQ(patched->title, artifact.title);
  EXPECT_EQ(patched->updated_at, artifact.updated_at);
  EXPECT_EQ(patched->document.bindings.size(), 1u);
}

TEST(GenerativeUiPatchTest, DocumentHash) {
  // Parses before hashing, so the cases compare documents by meaning and not by how their JSON was
  // typed.
  auto hash_of = [](const std::string& text) {
    auto document = ui::deserialize_text<ui::UiDocumentV1>(text);
    EXPECT_TRUE(document) << document.error().detail();
    auto hash = hash_ui_document(*document);
    EXPECT_TRUE(hash) << hash.error().detail();
    return *hash;
  };
  const std::string golden = "b107638d8ad436a2abc50c3b482e472db29da3fecf440003bab76c2c9af34ac2";
  // Ties the hash to the exact serialized bytes: id, type, props, children, then bindings, with
  // empty arrays written out. Reordering fields or leaving out empty ones would change the hash of
  // stored documents and make patches against them stale.
  EXPECT_EQ(util::sha256_hex(R"({"root":{"id":"root","type":"summary","props":{"title":"Orvane Workspace","body":"x"},)"
                             R"("children":[]},"bindings":[]})"),
            golden);
  EXPECT_EQ(hash_of(R"({"root":{"id":"root","type":"summary","props":{"title":"Orvane Workspace","body":"x"}}})"), golden);
  EXPECT_EQ(hash_of(R"({"root":{"props":{"body":"x","title":"Orvane Workspace"},"type":"summary","id":"root",
                       "children":[]},"bindings":[]})"),
            golden);

  // Each text spells out defaults that the other leaves out, on the grid and on both stacks, and
  // the hashes must agree. The third text differs only in the order of x and y, which does count.
  const std::string grid = R"({"root":{"id":"g","type":"grid","props":{"columns":2},"children":[)"
                           R"({"id":"x","type":"stack","props":{}},{"id":"y","type":"stack","props":{"gap":"medium"}}]}})";
  const std::string grid_defaults = R"({"root":{"id":"g","type":"grid","props":{"gap":"medium","columns":2},"children":[)"
                                    R"({"id":"x","type":"stack","props":{"direction":"vertical"}},{"id":"y","type":"stack","props":{}}]}})";
  const std::string swapped = R"({"root":{"id":"g","type":"grid","props":{"columns":2},"children":[)"
                              R"({"id":"y","type":"stack","props":{}},{"id":"x","type":"stack","props":{}}]}})";
  EXPECT_EQ(hash_of(grid), hash_of(grid_defaults));
  EXPECT_NE(hash_of(grid), hash_of(swapped));

  // Builds from the inside out: n13 is the leaf and twelve wraps put n1 on top, giving 13 levels.
  // Hashing refuses such a tree with an error instead of returning a hash.
  ui::UiNodeV1 deep = patch_stack_node("n13");
  for (int i = 12; i >= 1; --i) deep = patch_stack_node("n" + std::to_string(i), {deep});
  EXPECT_EQ(hash_ui_document({deep, {}}).error().detail(), "UI tree exceeds 12 levels");
}

TEST(GenerativeUiPatchTest, FindsActionsInPreOrder) {
  auto action = [](std::string id, std::string label) {
    return ui::UiActionV1{std::move(id), std::move(label), "cap", std::nullopt, std::nullopt, ui::ActionStyle::Primary, false};
  };
  // The id go appears twice, which validation would refuse, to show which one wins. The inner
  // action lies deeper but comes first in pre-order; a level-by-level search would return second.
  // Node and binding ids do not match, and a miss gives a null pointer.
  ui::UiDocumentV1 document{
      patch_stack_node("root", {{"first", ui::StackProps{}, {{"inner", ui::ActionBarProps{{action("go", "inner")}}, {}}}},
                          {"second", ui::ActionBarProps{{action("go", "second"), action("stop", "stop")}}, {}}}),
      {patch_binding("bind")}};
  ASSERT_NE(find_ui_action(document, "go"), nullptr);
  EXPECT_EQ(find_ui_action(document, "go")->label, "inner");
  EXPECT_EQ(find_ui_action(document, "stop")->label, "stop");
  EXPECT_EQ(find_ui_action(document, "root"), nullptr);
  EXPECT_EQ(find_ui_action(document, "bind"), nullptr);
}

}  // namespace
}  // namespace orvane::generative_ui

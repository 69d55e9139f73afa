// Pre-order walks over a UI node tree: a node, then its children in order.
#pragma once

#include "contracts/error.hpp"
#include "contracts/generative_ui/document.hpp"

namespace orvane::generative_ui {

// Stops at the first failure of `visit`.
template <typename Visit>
Result<void> walk_tree(const contracts::generative_ui::UiNodeV1& node, const Visit& visit) {
  if (auto visited = visit(node); !visited) return visited;
  for (const auto& child : node.children)
    if (auto visited = walk_tree(child, visit); !visited) return visited;
  return {};
}

}  // namespace orvane::generative_ui

// A user node's life after saving: confirmation, enabling, the user's answer
// to a promotion offer, demotion, marking broken and deprecation. Each step is
// its own write-actor operation with no transaction around a command, so the
// writes before a failing step stay. Failures are plain texts for the page.
#pragma once

#include <string>

#include "contracts/node_lifecycle.hpp"
#include "scripts/user_nodes.hpp"

namespace orvane::registry::node_lifecycle {

using scripts::user_nodes::Text;

runtime::Task<Text> confirm_user_node(storage::StorageEngine& storage, std::string node_id);
runtime::Task<Text> set_user_node_enabled(storage::StorageEngine& storage, std::string node_id, bool enabled);
runtime::Task<Text> handle_promotion_decision(storage::StorageEngine& storage, std::string node_id,
                                              contracts::node_lifecycle::PromotionDecision decision);
runtime::Task<Text> demote_node(storage::StorageEngine& storage, std::string node_id,
                                contracts::node_lifecycle::NodeMaturity target, std::string reason);
runtime::Task<Text> mark_node_broken(storage::StorageEngine& storage, std::string node_id, std::string reason);
runtime::Task<Text> deprecate_node(storage::StorageEngine& storage, std::string node_id);

}  // namespace orvane::registry::node_lifecycle

// The user's side of the script review queue: the queue view with its column
// layout, one node's recent items, and the approve and reject decisions, each
// decision call leaving one audit row. A decision naming an item that is not
// in the queue changes nothing and writes no audit row. The decisions run one
// update per id in the given order with no transaction around them; earlier
// ids stay decided when a later update fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "workbench/db.hpp"

namespace orvane::workbench {

// The seven column definitions of the queue view.
Record default_review_columns();

// Without a node: the 200 newest pending items; with one: its 200 newest items.
runtime::Task<TextResult<Record>> review_get_data_impl(storage::StorageEngine& storage,
                                                       std::optional<std::string> node_id);
// One node's items, newest first; `limit` defaults to 10.
runtime::Task<TextResult<Record>> list_script_review_history_impl(storage::StorageEngine& storage,
                                                                  std::string node_id,
                                                                  std::optional<std::uint32_t> limit);

runtime::Task<TextResult<void>> review_approve_impl(storage::StorageEngine& storage, std::vector<std::string> ids);
// Without a reason the notes store the empty text; the audit holds null.
runtime::Task<TextResult<void>> review_reject_impl(storage::StorageEngine& storage, std::vector<std::string> ids,
                                                   std::optional<std::string> reason);

}  // namespace orvane::workbench

// Stored confirmation requests: created pending, listed oldest first, and
// resolved at most once. An id of the form "script:" followed by a review
// item id resolves that review item instead of a stored request. Every change
// goes through the write actor and is audited.
#pragma once

#include <optional>
#include <string>

#include "workbench/db.hpp"

namespace orvane::workbench {

struct ConfirmationCreateInput {
  std::string source_type;
  std::string source_id;
  std::string kind;
  std::string title;
  std::string summary;
  Json payload;
};

enum class ConfirmationDecision { Approved, Rejected, Cancelled };

std::string_view decision_text(ConfirmationDecision decision);

// The first required field that is blank after trimming, as its message.
std::optional<std::string> validate_input(const ConfirmationCreateInput& input);

runtime::Task<TextResult<Record>> confirmation_create_impl(storage::StorageEngine& storage,
                                                           ConfirmationCreateInput input);
runtime::Task<TextResult<Record>> confirmation_list_pending(storage::StorageEngine& storage);
runtime::Task<TextResult<Record>> confirmation_get_impl(storage::StorageEngine& storage, std::string id);
runtime::Task<TextResult<Record>> confirmation_resolve_impl(storage::StorageEngine& storage, std::string id,
                                                            ConfirmationDecision decision,
                                                            std::optional<std::string> reason);

}  // namespace orvane::workbench

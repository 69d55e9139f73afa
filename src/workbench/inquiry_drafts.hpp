// Inquiry drafts: at most one unfinished questionnaire per chat session,
// bound to the agent execution that asked, so that a draft left by an earlier
// execution is not offered for a later one. Nothing here is audited.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "workbench/db.hpp"

namespace orvane::workbench {

struct InquiryDraftInput {
  std::string session_id;
  std::optional<std::string> execution_id;
  Json request;
  Json answers;  // null when left out
  std::int64_t current_index = 0;
  bool collapsed = true;
};

std::optional<std::string> validate_input(const InquiryDraftInput& input);
// The request's `payload.executionId` (or, only when that key is absent,
// `payload.execution_id`) when it is a non-blank text, trimmed.
std::optional<std::string> execution_id_from_request(const Json& request);

runtime::Task<TextResult<Record>> inquiry_draft_save_impl(storage::StorageEngine& storage, InquiryDraftInput input);
// The draft, or null when there is none for that execution.
runtime::Task<TextResult<Record>> inquiry_draft_get_impl(storage::StorageEngine& storage, std::string session_id,
                                                         std::optional<std::string> execution_id);
runtime::Task<TextResult<void>> inquiry_draft_delete_impl(storage::StorageEngine& storage, std::string session_id,
                                                          std::optional<std::string> execution_id);

}  // namespace orvane::workbench

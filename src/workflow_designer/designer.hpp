// The designer's edits of one workflow: the draft, its name, numbered
// revisions (frozen drafts), the published pointer, deletion with everything
// that hangs on it, and creation from a chat session (a template). Reads run
// on the read pool, writes through the store helpers; every failure is the
// message text the page shows.
#pragma once

#include "workflow_designer/store.hpp"

namespace orvane::workflow_designer {

runtime::Task<TextResult<void>> workflow_save_draft_impl(storage::StorageEngine& storage, std::string workflow_id,
                                                         Json draft, std::optional<std::string> linked_session_id);
runtime::Task<TextResult<void>> workflow_rename(storage::StorageEngine& storage, std::string workflow_id,
                                                std::string name);
// {"revisionId", "versionNumber"}.
runtime::Task<TextResult<Record>> workflow_create_revision_impl(storage::StorageEngine& storage,
                                                                std::string workflow_id,
                                                                std::optional<std::string> note,
                                                                std::optional<std::string> source_session_id);
runtime::Task<TextResult<void>> workflow_publish_revision_impl(storage::StorageEngine& storage,
                                                               std::string workflow_id, std::string revision_id);
runtime::Task<TextResult<void>> workflow_restore_revision_impl(storage::StorageEngine& storage,
                                                               std::string workflow_id, std::string revision_id);
runtime::Task<TextResult<void>> workflow_delete_impl(storage::StorageEngine& storage, std::string workflow_id);

struct TemplateRequest {
  std::string name;
  std::optional<std::string> description;
  std::optional<Json> draft_document;
  std::optional<std::string> source_session_id;
};
// The new workflow's id, or that of the one the same session made before.
runtime::Task<TextResult<std::string>> workflow_create_template_impl(storage::StorageEngine& storage, Owner owner,
                                                                     TemplateRequest request);

}  // namespace orvane::workflow_designer

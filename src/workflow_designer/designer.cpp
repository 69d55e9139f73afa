/*
 * Writes the designer's tables: saving, renaming, versioning, publishing, restoring, deleting and
 * creating workflows. The editable draft sits in the workflows row, while a revision holds a
 * snapshot of it; the row's draft and published pointers name revisions by id. Saving clears the
 * draft pointer, creating a revision or restoring one sets it, and publishing moves only the
 * published pointer. Save, rename, delete and create send their main changes as one transaction
 * with a list of statement indices to check where a row must be hit. Creating a revision and
 * linking a session after a save are separate writes, so their earlier steps stay when a later one
 * fails.
 */
#include "workflow_designer/designer.hpp"

#include <fmt/format.h>

#include "chat/text.hpp"
#include "logging/logger.hpp"
#include "storage/engine.hpp"
#include "util/compact_json.hpp"
#include "util/uuid.hpp"
#include "util/time.hpp"

namespace orvane::workflow_designer {

namespace {

using workbench::Row;

// Name stored for a saved draft that has no string "name".
constexpr std::string_view kUntitled = "Untitled workflow";

}  // namespace

// Stores the draft and copies its name and description into their own columns, which the list
// reads without opening the document. With a session id, that session is then linked to the
// workflow.
runtime::Task<TextResult<void>> workflow_save_draft_impl(storage::StorageEngine& storage, std::string workflow_id,
                                                         Json draft, std::optional<std::string> linked_session_id) {
  Json name(kUntitled);
  Json description(nullptr);
  if (draft.is_object()) {
    // Only the type is tested: a missing or non-string name keeps the default, but an empty string
    // is stored as it is. The description falls back to null in the same way.
    if (auto it = draft.find("name"); it != draft.end() && it->is_string()) name = *it;
    if (auto it = draft.find("description"); it != draft.end() && it->is_string()) description = *it;
  }
  std::vector<Statement> statements;
  // The edited draft no longer stands for a saved revision, so its pointer is cleared and the
  // status returns to draft. The published pointer is left alone and still names the last
  // published revision.
  statements.emplace_back("UPDATE workflows SET name = ?, description = ?, draft_document = ?, "
                          "current_draft_revision_id = NULL, status = 'draft', updated_at = datetime('now') "
                          "WHERE id = ?",
                          std::vector<Json>{name, description, util::compact_json(draft), workflow_id});
  // Indices into `statements`; 0 is the UPDATE, which has to hit a row.
  std::vector<std::size_t> checked{0};
  // A save that stores nothing would lose the page's edits silently.
  auto saved = co_await exec_transaction_checked(storage, std::move(statements), std::move(checked));
  if (!saved) {
    // This lookup only chooses the message: a missing workflow gets its own text, and in every
    // other case, a failed lookup included, the save's error is returned.
    auto exists = co_await workflow_exists(storage, workflow_id);
    if (exists && !*exists) co_return text_error("未找到 workflow: " + workflow_id);
    co_return saved;
  }
  if (!linked_session_id) co_return TextResult<void>{};

  // From here on the draft is already stored. An error in this read or in the session update is
  // reported, but does not undo the save.
  auto revision = co_await draft_revision_of(storage, workflow_id);
  if (!revision) co_return text_error(std::move(revision.error()));
  std::vector<Json> link{workflow_id, opt_json(*revision), *linked_session_id};
  co_return co_await exec_write(
      storage, "UPDATE chat_sessions SET workflow_id = ?, revision_id = ?, updated_at = datetime('now') WHERE id = ?",
      std::move(link));
}

// Keeps the name column and the draft's own "name" in step, since the next save copies the name
// from the document back into the column.
runtime::Task<TextResult<void>> workflow_rename(storage::StorageEngine& storage, std::string workflow_id,
                                                std::string name) {
  // Trimming comes before the empty test, so a name made of blanks is refused.
  std::string trimmed(chat::trim(name));
  if (trimmed.empty()) co_return text_error("工作流名称不能为空");
  std::vector<Statement> statements;
  // The trimmed name is bound twice, once for the column and once for the JSON path. json_set on a
  // NULL draft gives NULL, so such a draft stays NULL. The draft pointer and the status do not
  // change.
  statements.emplace_back(
      "UPDATE workflows SET name = ?, draft_document = COALESCE(json_set(draft_document, '$.name', ?), "
      "draft_document), updated_at = datetime('now') WHERE id = ?",
      std::vector<Json>{trimmed, trimmed, workflow_id});
  std::vector<std::size_t> checked{0};
  co_return co_await exec_transaction_checked(storage, std::move(statements), std::move(checked));
}

// Freezes the stored draft as the next revision, with the revision the draft pointer named before
// as its parent, and then moves the pointer to the new one. The steps are separate statements
// without a common transaction.
runtime::Task<TextResult<Record>> workflow_create_revision_impl(storage::StorageEngine& storage,
                                                                std::string workflow_id,
                                                                std::optional<std::string> note,
                                                                std::optional<std::string> source_session_id) {
  std::optional<std::string> draft;
  std::optional<std::string> parent;
  std::vector<Json> params{workflow_id};
  auto found = co_await workbench::first_row(
      storage, "SELECT draft_document, current_draft_revision_id FROM workflows WHERE id = ?", std::move(params),
      [&](const Row& row) {
        draft = row.opt_text(0);
        parent = row.opt_text(1);
        return TextResult<void>{};
      });
  if (!found) co_return text_error(std::move(found.error()));
  if (!*found) co_return text_error("未找到 workflow: " + workflow_id);

  std::int64_t version = 1;
  std::vector<Json> version_params{workflow_id};
  // One more than the highest number, not the row count: versions 1, 2 and 5 are followed by 6.
  // COALESCE turns the NULL of a workflow without revisions into 0, so its first version is 1.
  auto numbered = co_await workbench::first_row(
      storage, "SELECT COALESCE(MAX(version_number), 0) + 1 FROM workflow_revisions WHERE workflow_id = ?",
      std::move(version_params), [&](const Row& row) -> TextResult<void> {
        auto n = row.int64(0);
        if (!n) return text_error(std::move(n.error()));
        version = *n;
        return {};
      });
  if (!numbered) co_return text_error(std::move(numbered.error()));

  // For workflow "w" and version 3 the id is "w:v3", the same pattern the first revision gets when
  // a workflow is created.
  const std::string revision_id = fmt::format("{}:v{}", workflow_id, version);
  const std::string created_at = util::now_rfc3339_offset();
  const std::string updated_at = util::now_rfc3339_offset();
  // The values follow the column list of the INSERT below. A NULL draft is stored as "{}", which
  // keeps the snapshot parseable for a later restore.
  std::vector<Json> insert{revision_id,       workflow_id, version, opt_json(parent), draft.value_or("{}"),
                           opt_json(note),    opt_json(source_session_id), created_at, updated_at};
  auto inserted = co_await exec_write(storage,
                                      "INSERT INTO workflow_revisions (id, workflow_id, version_number, "
                                      "parent_revision_id, snapshot_json, note, source_chat_session_id, created_at, "
                                      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                      std::move(insert));
  if (!inserted) co_return text_error(std::move(inserted.error()));
  std::vector<Json> pointer{revision_id, workflow_id};
  // The pointer moves only after the insert succeeded, so a failed insert cannot leave it naming a
  // revision that does not exist.
  auto moved = co_await exec_write(
      storage, "UPDATE workflows SET current_draft_revision_id = ?, updated_at = datetime('now') WHERE id = ?",
      std::move(pointer));
  if (!moved) co_return text_error(std::move(moved.error()));
  Record out;
  out["revisionId"] = revision_id;
  out["versionNumber"] = version;
  co_return out;
}

namespace {

// The snapshot of a revision of this workflow, or the "not found" message.
runtime::Task<TextResult<std::string>> revision_snapshot(storage::StorageEngine& storage, std::string workflow_id,
                                                         std::string revision_id) {
  std::string snapshot;
  std::vector<Json> params{revision_id, workflow_id};
  // Matching on both ids means that a revision of another workflow is reported as not found, even
  // though its id exists.
  auto found = co_await workbench::first_row(
      storage, "SELECT snapshot_json FROM workflow_revisions WHERE id = ? AND workflow_id = ? LIMIT 1",
      std::move(params), [&](const Row& row) -> TextResult<void> {
        auto text = row.text(0);
        if (!text) return text_error(std::move(text.error()));
        snapshot = std::move(*text);
        return {};
      });
  if (!found) co_return text_error(std::move(found.error()));
  if (!*found) co_return text_error("未找到版本: " + revision_id);
  co_return snapshot;
}

}  // namespace

// The snapshot is loaded just to prove that the revision exists and belongs to this workflow; its
// text is not used. Draft and draft pointer stay as they are, so an older revision can be
// published while editing goes on.
runtime::Task<TextResult<void>> workflow_publish_revision_impl(storage::StorageEngine& storage,
                                                               std::string workflow_id, std::string revision_id) {
  auto found = co_await revision_snapshot(storage, workflow_id, revision_id);
  if (!found) co_return text_error(std::move(found.error()));
  std::vector<Json> params{revision_id, workflow_id};
  co_return co_await exec_write(storage,
                                "UPDATE workflows SET current_published_revision_id = ?, status = 'published', "
                                "updated_at = datetime('now') WHERE id = ?",
                                std::move(params));
}

// Copies a revision's snapshot back into the draft and points the draft at that revision. No new
// revision is made, and the replaced draft text is not kept. The name and description columns, the
// status and the published pointer do not change.
runtime::Task<TextResult<void>> workflow_restore_revision_impl(storage::StorageEngine& storage,
                                                               std::string workflow_id, std::string revision_id) {
  auto snapshot = co_await revision_snapshot(storage, workflow_id, revision_id);
  if (!snapshot) co_return text_error(std::move(snapshot.error()));
  Json parsed;
  try {
    // Parsing comes before the write, so a broken snapshot gives an error message and leaves the
    // current draft in place. The exception is turned into a result here.
    parsed = Json::parse(*snapshot);
  } catch (const Json::exception& e) {
    co_return text_error(std::string("版本快照解析失败: ") + e.what());
  }
  std::vector<Json> params{util::compact_json(parsed), revision_id, workflow_id};
  co_return co_await exec_write(storage,
                                "UPDATE workflows SET draft_document = ?, current_draft_revision_id = ?, "
                                "updated_at = datetime('now') WHERE id = ?",
                                std::move(params));
}

// Removes a workflow with its revisions and, for a plain id, its workspace folder and matching
// projects. Chat sessions survive but are detached. The database goes first and the folder last,
// so a failed transaction leaves the files untouched.
runtime::Task<TextResult<void>> workflow_delete_impl(storage::StorageEngine& storage, std::string workflow_id) {
  auto exists = co_await workflow_exists(storage, workflow_id);
  if (!exists) co_return text_error(std::move(exists.error()));
  if (!*exists) co_return text_error("工作流不存在");

  // Ids of older databases may hold "/", ".." or LIKE wildcards: only a plain
  // component names a workspace folder, and its projects are matched exactly.
  const bool plain = is_plain_path_component(workflow_id);
  // Used only when `plain` holds; for other ids the path must not reach the project delete or the
  // file removal.
  const auto workspace = workflow_workspace_dir(storage.data_dir(), workflow_id);
  const Json id(workflow_id);
  std::vector<Statement> statements;
  // Has to run before the workflow row is deleted, because it copies id and name from that row.
  // For a workflow that is not a preset the SELECT is empty and nothing is recorded.
  statements.emplace_back(
      "INSERT OR IGNORE INTO workflow_deleted_presets (workflow_id, workflow_name, deleted_at) "
      "SELECT id, name, datetime('now') FROM workflows WHERE id = ? AND is_preset <> 0",
      std::vector<Json>{id});
  // Must come before the next statement, which clears the workflow_id this one filters on. Only
  // agent sessions lose their project.
  statements.emplace_back(
      "UPDATE chat_sessions SET project_id = NULL, updated_at = datetime('now') "
      "WHERE workflow_id = ? AND adapter_kind = 'agent'",
      std::vector<Json>{id});
  statements.emplace_back(
      "UPDATE chat_sessions SET workflow_id = NULL, revision_id = NULL, updated_at = datetime('now') "
      "WHERE workflow_id = ?",
      std::vector<Json>{id});
  statements.emplace_back("DELETE FROM workflow_revisions WHERE workflow_id = ?", std::vector<Json>{id});
  statements.emplace_back("DELETE FROM workflows WHERE id = ?", std::vector<Json>{id});
  if (plain) {
    const std::string root = workspace.string();
    // Compares with both spellings of the folder, with and without the trailing slash.
    statements.emplace_back("DELETE FROM chat_projects WHERE root_path = ? OR root_path = ?",
                            std::vector<Json>{root, root + "/"});
  }
  // Index 4 is the DELETE on workflows, counting from 0. A statement inserted ahead of it would
  // shift the index; the optional project delete comes after it and does not.
  std::vector<std::size_t> checked{4};
  auto deleted = co_await exec_transaction_checked(storage, std::move(statements), std::move(checked));
  if (!deleted) co_return deleted;

  std::error_code ec;
  // symlink_status looks at the entry itself, so a link in place of the folder counts as present,
  // and remove_all then removes the link and not its target. A missing folder is skipped. The rows
  // are already gone at this point, so a failed removal is only logged and the call still
  // succeeds.
  if (plain && std::filesystem::symlink_status(workspace, ec).type() != std::filesystem::file_type::not_found && !ec) {
    std::filesystem::remove_all(workspace, ec);
    if (ec)
      logging::warn("orvane::workflow_designer",
                    fmt::format("删除 workflow 工作区目录失败 {}: {}", workspace.string(), ec.message()), {});
  }
  co_return TextResult<void>{};
}

// Creates a workflow together with its first revision and returns its id. With a source session,
// the call checks the owner, may return a workflow made from that session earlier, and otherwise
// links the new one to the session.
runtime::Task<TextResult<std::string>> workflow_create_template_impl(storage::StorageEngine& storage, Owner owner,
                                                                     TemplateRequest request) {
  const auto& source = request.source_session_id;
  if (source) {
    // Only a session of the current owner may receive the new workflow.
    std::int64_t count = 0;
    // The owner is bound twice because kOwnerMatch brings two placeholders; the order must follow
    // the SQL text.
    std::vector<Json> params{*source, owner_param(owner), owner_param(owner)};
    const std::string count_sql = fmt::format("SELECT COUNT(*) FROM chat_sessions WHERE id = ? AND {}", kOwnerMatch);
    auto counted = co_await workbench::first_row(storage, count_sql, std::move(params), [&](const Row& row) -> TextResult<void> {
          auto n = row.int64(0);
          if (!n) return text_error(std::move(n.error()));
          count = *n;
          return {};
        });
    if (!counted) co_return text_error(std::move(counted.error()));
    if (count == 0) co_return text_error("未找到来源 chat session: " + *source);

    std::optional<std::string> reused;
    std::vector<Json> reuse_params{*source};
    // A repeated request for the same session gets the latest matching workflow back, and the name
    // and draft in the request are then ignored. Workflows with a cleared draft pointer do not
    // match, so after a draft save the same request creates a new workflow.
    auto found = co_await workbench::first_row(storage,
                                               "SELECT id FROM workflows WHERE created_from_chat_session_id = ? "
                                               "AND current_draft_revision_id IS NOT NULL "
                                               "ORDER BY updated_at DESC LIMIT 1",
                                               std::move(reuse_params), [&](const Row& row) -> TextResult<void> {
                                                 auto id = row.text(0);
                                                 if (!id) return text_error(std::move(id.error()));
                                                 reused = std::move(*id);
                                                 return {};
                                               });
    if (!found) co_return text_error(std::move(found.error()));
    if (reused) co_return *reused;
  }

  const std::string workflow_id = util::new_uuid_v4();
  // Follows the id pattern of workflow_create_revision_impl, whose next number for this workflow
  // is then 2.
  const std::string revision_id = workflow_id + ":v1";
  // A supplied draft is taken unchanged, while the name and description columns come from the
  // request; the skeleton is used only without one.
  Json document = request.draft_document
                      ? *request.draft_document
                      : Json{{"name", request.name},
                             {"description", opt_json(request.description)},
                             {"nodes", Json::array()},
                             {"connections", Json::array()},
                             {"tests", Json::array()},
                             {"openQuestions", Json::array()},
                             {"settings", Json::object()}};
  // The same text goes into the draft and the snapshot, so version 1 starts out identical to the
  // draft.
  const std::string text = util::compact_json(document);
  const std::string created_at = util::now_rfc3339_offset();
  const std::string updated_at = util::now_rfc3339_offset();
  std::vector<Statement> statements;
  // The row already names the revision that the next statement inserts, so the two belong in one
  // transaction.
  statements.emplace_back(
      "INSERT INTO workflows (id, name, description, draft_document, trigger_type, is_preset, status, "
      "current_draft_revision_id, current_published_revision_id, created_from_chat_session_id, created_at, "
      "updated_at) VALUES (?, ?, ?, ?, 'manual', 0, 'draft', ?, NULL, ?, datetime('now'), datetime('now'))",
      std::vector<Json>{workflow_id, request.name, opt_json(request.description), text, revision_id,
                        opt_json(source)});
  statements.emplace_back(
      "INSERT INTO workflow_revisions (id, workflow_id, version_number, parent_revision_id, snapshot_json, note, "
      "source_chat_session_id, created_at, updated_at) VALUES (?, ?, 1, NULL, ?, 'initial draft', ?, ?, ?)",
      std::vector<Json>{revision_id, workflow_id, text, opt_json(source), created_at, updated_at});
  TextResult<void> created;
  if (!source) {
    created = co_await exec_transaction(storage, std::move(statements));
  } else {
    // Repeats the owner condition at write time, since the check above ran outside this
    // transaction and the session may have changed since.
    statements.emplace_back(
        fmt::format("UPDATE chat_sessions SET workflow_id = ?, revision_id = ?, updated_at = datetime('now') "
                    "WHERE id = ? AND {}",
                    kOwnerMatch),
        std::vector<Json>{workflow_id, revision_id, *source, owner_param(owner), owner_param(owner)});
    // Index 2 is the session update. If it hits no row the creation fails as a whole, so no
    // workflow is left without its session link.
    std::vector<std::size_t> checked{2};
    created = co_await exec_transaction_checked(storage, std::move(statements), std::move(checked));
  }
  if (!created) co_return text_error(std::move(created.error()));
  co_return workflow_id;
}

}  // namespace orvane::workflow_designer

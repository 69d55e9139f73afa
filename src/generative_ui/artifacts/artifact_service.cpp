/*
 * Coroutines that check a request against stored rows, build a new row, hand it to the storage
 * writer and read the result back. Ownership checks run as count queries through expect_rows, and
 * an error leaves as a fault tagged with the step's name. Bound values go through the artifact:
 * its stored document maps a binding id to a data_ref, which with the artifact id gives the data
 * row's id. Lookups and writes are separate awaits, so a row can change between them.
 */
#include "generative_ui/artifacts/artifact_service.hpp"

#include "contracts/generative_ui/json_io.hpp"
#include "generative_ui/patch.hpp"
#include "generative_ui/validation.hpp"
#include "storage/engine.hpp"
#include "storage/query.hpp"
#include "util/compact_json.hpp"
#include "util/sha256.hpp"
#include "util/uuid.hpp"
#include "util/json_write.hpp"

namespace orvane::generative_ui::artifacts {

namespace {

namespace gui = contracts::generative_ui;
namespace wa = storage::write_actor;
using Json = nlohmann::json;

std::unexpected<ClientFaultV1> failed(OrvaneError error, std::string_view operation) {
  return std::unexpected(fault(std::move(error), operation));
}

// A count query: a failure is the query's error, zero is `missing`.
runtime::Task<Result<void>> expect_rows(storage::StorageEngine& storage, std::string_view sql, std::vector<Json> params,
                                        std::string_view missing) {
  auto count = co_await storage::query_count(storage.pool(), sql, std::move(params));
  if (!count) co_return fail(std::move(count.error()));
  // A row that exists but fails the query's owner or session filter counts as zero too, so a
  // foreign id and an unknown one give the same message.
  if (*count == 0) co_return fail(OrvaneError::validation(std::string(missing)));
  co_return Result<void>{};
}

// Checks that the optional message and run belong to the request's session. The message query
// compares the session but not the owner, so it relies on create_artifact having confirmed the
// session's owner first. An id left out skips its check.
runtime::Task<Result<void>> ensure_owned_references(storage::StorageEngine& storage, const Owner& owner,
                                                    const CreateUiArtifactRequestV1& request) {
  if (request.message_id) {
    std::vector<Json> params{Json(*request.message_id), Json(request.session_id)};
    auto found = co_await expect_rows(storage, "SELECT COUNT(*) FROM chat_messages WHERE id = ? AND session_id = ?",
                                      std::move(params), "chat message is not part of the UI artifact session");
    if (!found) co_return found;
  }
  if (request.execution_id) {
    // The owner is bound twice because `=` is never true for NULL in SQL. Without an owner the
    // first half matches sessions whose owner_user_id is NULL; with owner "u1" the first half is
    // false and the second compares 'u1'. The values must follow the placeholders: run, session,
    // owner, owner.
    std::vector<Json> params{Json(*request.execution_id), Json(request.session_id), util::or_null(owner), util::or_null(owner)};
    auto found = co_await expect_rows(
        storage,
        "SELECT COUNT(*) FROM agent_runs r JOIN agent_sessions a ON a.id = r.agent_session_id\n"
        "JOIN chat_sessions s ON s.id = a.chat_session_id\n"
        "WHERE r.id = ? AND s.id = ? AND ((? IS NULL AND s.owner_user_id IS NULL) OR s.owner_user_id = ?)",
        std::move(params), "execution is not part of the UI artifact session");
    if (!found) co_return found;
  }
  co_return Result<void>{};
}

// The first match wins, and nullptr means no binding has the id. The pointer aims into `document`,
// so the artifact holding it must outlive the pointer.
const gui::DataBindingV1* find_binding(const gui::UiDocumentV1& document, std::string_view id) {
  for (const auto& binding : document.bindings)
    if (binding.id == id) return &binding;
  return nullptr;
}

}  // namespace

// Session owner, references, document rules and hash are settled before the write, so a failure in
// one of them leaves storage untouched. The session check has to stay ahead of the reference
// check, which builds on it.
runtime::Task<FaultOr<UiArtifactV1>> create_artifact(storage::StorageEngine& storage, Owner owner,
                                                     CreateUiArtifactRequestV1 request) {
  std::vector<Json> session_params{Json(request.session_id), util::or_null(owner), util::or_null(owner)};
  auto session = co_await expect_rows(
      storage, "SELECT COUNT(*) FROM chat_sessions WHERE id = ? AND ((? IS NULL AND owner_user_id IS NULL) OR owner_user_id = ?)",
      std::move(session_params), "chat session not found");
  if (!session) co_return failed(std::move(session.error()), "ui_artifact.create.owner");
  if (auto refs = co_await ensure_owned_references(storage, owner, request); !refs)
    co_return failed(std::move(refs.error()), "ui_artifact.create.references");
  if (auto valid = validate_ui_document(request.document); !valid)
    co_return failed(std::move(valid.error()), "ui_artifact.create.validate");
  auto hash = hash_ui_document(request.document);
  if (!hash) co_return failed(std::move(hash.error()), "ui_artifact.create.hash");
  auto id = util::new_uuid_v4();
  // Filled by position. The 0 sits in the slot where the composer's artifact_row_for_document puts
  // its sequence. The document is not moved, because the JSON text in the last slot must come from
  // the same document that was hashed.
  wa::UiArtifactRow row{id,
                        owner,
                        std::move(request.session_id),
                        std::move(request.message_id),
                        std::move(request.execution_id),
                        std::move(request.workflow_id),
                        1,
                        std::move(request.title),
                        std::move(request.summary),
                        std::string(status_name(request.status)),
                        0,
                        std::move(*hash),
                        gui::to_json_text(request.document)};
  if (auto written = co_await write_artifact(storage, std::move(row)); !written)
    co_return failed(std::move(written.error()), "ui_artifact.create.write");
  // Read back under the owner it was written for, whatever the settings say now.
  auto stored = co_await get_artifact(storage, id, owner);
  if (!stored) co_return failed(std::move(stored.error()), "ui_artifact.create.read");
  // The write reported success, so an empty read is an internal error and not a validation error
  // caused by the request.
  if (!*stored) co_return failed(OrvaneError::internal("created UI artifact is missing"), "ui_artifact.create.read");
  co_return std::move(**stored);
}

// An unknown id is a success holding an empty optional; a fault means the lookup itself failed.
runtime::Task<FaultOr<std::optional<UiArtifactV1>>> read_artifact(storage::StorageEngine& storage, Owner owner,
                                                                  std::string artifact_id) {
  auto artifact = co_await get_artifact(storage, std::move(artifact_id), std::move(owner));
  if (!artifact) co_return failed(std::move(artifact.error()), "ui_artifact.get");
  co_return std::move(*artifact);
}

runtime::Task<FaultOr<std::vector<UiArtifactV1>>> list_artifacts(storage::StorageEngine& storage, Owner owner,
                                                                 std::string session_id) {
  auto rows = co_await list_artifact_rows(storage, std::move(session_id), std::move(owner));
  if (!rows) co_return failed(std::move(rows.error()), "ui_artifact.list");
  std::vector<UiArtifactV1> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    // One row that cannot be parsed fails the whole call and drops the artifacts gathered so far,
    // so a returned list has one entry per row.
    auto artifact = parse_artifact_row(row);
    if (!artifact) co_return failed(std::move(artifact.error()), "ui_artifact.list.parse");
    out.push_back(std::move(*artifact));
  }
  co_return out;
}

// Goes from artifact to binding, then from binding to data row. An unknown artifact and a binding
// id that its stored document does not list both give an empty optional; faults are kept for
// failed lookups.
runtime::Task<FaultOr<std::optional<UiArtifactDataV1>>> read_artifact_data(storage::StorageEngine& storage,
                                                                           Owner owner, std::string artifact_id,
                                                                           std::string binding_id) {
  constexpr std::string_view op = "ui_artifact.data.get";
  auto artifact = co_await get_artifact(storage, artifact_id, owner);
  if (!artifact) co_return failed(std::move(artifact.error()), op);
  if (!*artifact) co_return std::optional<UiArtifactDataV1>{};
  const auto* binding = find_binding((*artifact)->document, binding_id);
  if (!binding) co_return std::optional<UiArtifactDataV1>{};
  // Computed before the next statement moves `artifact_id` away. put_artifact_data derives the id
  // from the same two values, and both must stay in step or stored values are no longer found.
  auto data_id = data_row_id(artifact_id, binding->data_ref);
  auto data = co_await get_artifact_data(storage, std::move(artifact_id), std::move(binding_id), std::move(data_id),
                                         std::move(owner));
  if (!data) co_return failed(std::move(data.error()), op);
  co_return std::move(*data);
}

runtime::Task<FaultOr<UiArtifactDataV1>> put_artifact_data(storage::StorageEngine& storage,
                                                           const config::ConfigService& config,
                                                           PutUiArtifactDataRequestV1 request) {
  // The same text is measured, hashed and stored, so the limit counts JSON bytes, quotes included:
  // an ASCII string of 1048574 characters that needs no escaping becomes 1048576 bytes and passes,
  // one character more is refused.
  auto bytes = util::compact_json(request.value);
  if (bytes.size() > kMaxBindingDataBytes)
    co_return failed(OrvaneError::validation("UI binding data exceeds 1 MiB"), "ui_artifact.data.validate");
  auto owner = owner_user_id(config);
  auto artifact = co_await get_artifact(storage, request.artifact_id, owner);
  if (!artifact) co_return failed(std::move(artifact.error()), "ui_artifact.data.owner");
  if (!*artifact) co_return failed(OrvaneError::validation("UI artifact not found"), "ui_artifact.data.owner");
  const auto* binding = find_binding((*artifact)->document, request.binding_id);
  if (!binding) co_return failed(OrvaneError::validation("UI binding not found"), "ui_artifact.data.validate");
  auto data_id = data_row_id(request.artifact_id, binding->data_ref);
  auto hash = util::sha256_hex(bytes);
  wa::UiArtifactDataRow row{data_id, request.artifact_id, owner, request.binding_id, std::move(bytes), std::move(hash)};
  // The callback joins the writer's reply handle and the row into one operation. It moves `row`
  // out of this frame, so it can deliver the row once; the frame stays alive while it awaits the
  // answer.
  auto changed = co_await wa::request<std::uint64_t>(storage.writer(), [&](wa::Count reply) -> wa::WriteOp {
    return wa::UpsertUiArtifactData{std::move(row), std::move(reply)};
  });
  if (!changed) co_return failed(std::move(changed.error()), "ui_artifact.data.write");
  // Reported just like the failed lookup above, since the artifact may have gone between that
  // lookup and this write.
  if (*changed == 0) co_return failed(OrvaneError::validation("UI artifact not found"), "ui_artifact.data.owner");
  auto stored = co_await get_artifact_data(storage, std::move(request.artifact_id), std::move(request.binding_id),
                                           std::move(data_id), std::move(owner));
  if (!stored) co_return failed(std::move(stored.error()), "ui_artifact.data.read");
  if (!*stored) co_return failed(OrvaneError::internal("stored UI data is missing"), "ui_artifact.data.read");
  co_return std::move(**stored);
}

// Makes no lookup first: id and owner go to the writer together and the count gives the answer. A
// count of 0 returns false, not a fault.
runtime::Task<FaultOr<bool>> delete_artifact(storage::StorageEngine& storage, Owner owner, std::string artifact_id) {
  auto deleted = co_await wa::request<std::uint64_t>(storage.writer(), [&](wa::Count reply) -> wa::WriteOp {
    return wa::DeleteUiArtifact{std::move(artifact_id), std::move(owner), std::move(reply)};
  });
  if (!deleted) co_return failed(std::move(deleted.error()), "ui_artifact.delete");
  co_return *deleted > 0;
}

// The patch is applied to the parsed artifact in memory, so a refused patch never reaches the
// writer. The caller gets the artifact as stored, not the in-memory result.
runtime::Task<FaultOr<UiArtifactV1>> patch_artifact(storage::StorageEngine& storage, Owner owner,
                                                    gui::UiArtifactPatchV1 patch) {
  auto stored = co_await get_artifact(storage, patch.artifact_id, owner);
  if (!stored) co_return failed(std::move(stored.error()), "ui_artifact.patch.read");
  if (!*stored) co_return failed(OrvaneError::validation("UI artifact not found"), "ui_artifact.patch.read");
  auto patched = apply_ui_patch(**stored, patch);
  if (!patched) co_return failed(std::move(patched.error()), "ui_artifact.patch.validate");
  auto row = artifact_to_row(*patched);
  if (!row) co_return failed(std::move(row.error()), "ui_artifact.patch.serialize");
  if (auto written = co_await write_artifact(storage, std::move(*row)); !written)
    co_return failed(std::move(written.error()), "ui_artifact.patch.write");
  auto read_back = co_await get_artifact(storage, patch.artifact_id, owner);
  if (!read_back) co_return failed(std::move(read_back.error()), "ui_artifact.patch.read_back");
  if (!*read_back)
    co_return failed(OrvaneError::internal("patched UI artifact is missing"), "ui_artifact.patch.read_back");
  co_return std::move(**read_back);
}

}  // namespace orvane::generative_ui::artifacts

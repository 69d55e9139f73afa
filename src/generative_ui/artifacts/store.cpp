/*
 * Loads and saves UI artifacts in SQLite and checks a stored document again when its row becomes
 * an artifact. Reads run owner-filtered SQL and copy the columns by position through read_columns;
 * parse_artifact_row then rebuilds the typed artifact. In the other direction artifact_to_row
 * flattens an artifact and write_artifact sends the row to the writer. get_artifact parses what it
 * finds, while list_artifact_rows leaves that to its caller.
 */
#include "generative_ui/artifacts/store.hpp"

#include <array>

#include "chat/text.hpp"
#include "config/config_service.hpp"
#include "contracts/generative_ui/json_io.hpp"
#include "generative_ui/patch.hpp"
#include "generative_ui/validation.hpp"
#include "storage/engine.hpp"
#include "storage/query.hpp"
#include "storage/sqlite.hpp"
#include "util/json_record.hpp"

namespace orvane::generative_ui::artifacts {

namespace {

namespace gui = contracts::generative_ui;
using Json = nlohmann::json;

// The index of a name is the numeric value of its enum member: status_name indexes with the enum,
// and parse_artifact_row casts the index back. The order must follow UiArtifactStatus, or stored
// rows change their meaning.
constexpr std::array<std::string_view, 4> kStatusNames = {"draft", "ready", "failed", "archived"};

Json optional_param(const Owner& value) { return value ? Json(*value) : Json(nullptr); }

// Columns are taken by position, so indexes 0 to 14 must follow kArtifactColumns. The inner braces
// fill UiArtifactRow in declaration order with the first thirteen; 13 and 14 are the two times. A
// new column means changing the list, the struct and these indexes together.
ArtifactColumns read_columns(storage::sqlite::Statement& s) {
  return {{s.column_text(0), s.column_optional_text(1), s.column_text(2), s.column_optional_text(3),
           s.column_optional_text(4), s.column_optional_text(5), s.column_int64(6), s.column_text(7),
           s.column_optional_text(8), s.column_text(9), s.column_int64(10), s.column_text(11), s.column_text(12)},
          s.column_text(13),
          s.column_text(14)};
}

// The condition is pasted into the SQL as it stands, so it must be fixed text with ? placeholders;
// values belong in the parameter list.
std::string artifact_query(std::string_view where) {
  return "SELECT " + std::string(kArtifactColumns) + " FROM ui_artifacts WHERE " + std::string(where);
}

}  // namespace

// A user id that is empty once trimmed counts as no owner. Any other id is returned untrimmed, so
// its surrounding spaces take part in owner comparisons.
Owner owner_user_id(const config::ConfigService& config) {
  auto settings = config.get();
  if (settings.user_id && !chat::trim(*settings.user_id).empty()) return settings.user_id;
  return std::nullopt;
}

std::string_view status_name(gui::UiArtifactStatus status) { return kStatusNames[static_cast<std::size_t>(status)]; }

// Artifact "a1" with data ref "sales" gives "a1:sales". A data ref may itself contain a colon, so
// compare the id whole instead of splitting it.
std::string data_row_id(std::string_view artifact_id, std::string_view data_ref) {
  return std::string(artifact_id) + ":" + std::string(data_ref);
}

Result<UiArtifactV1> parse_artifact_row(const ArtifactColumns& columns) {
  const auto& row = columns.row;
  UiArtifactV1 out;
  // A linear search; ending at the table's size means that the text matches no known status.
  std::size_t status = 0;
  while (status < kStatusNames.size() && kStatusNames[status] != row.status) ++status;
  if (status == kStatusNames.size()) return fail(OrvaneError::validation("invalid UI artifact status"));
  out.status = static_cast<gui::UiArtifactStatus>(status);
  auto document = gui::deserialize_text<gui::UiDocumentV1>(row.document_json);
  if (!document) return fail(document.error());
  if (auto valid = validate_ui_document(*document); !valid) return fail(valid.error());
  auto hash = hash_ui_document(*document);
  if (!hash) return fail(hash.error());
  // The hash is computed from the parsed document and not from the stored text, so whitespace in
  // the column does not matter. A change in how documents are serialized would, however, make
  // existing rows fail here.
  if (*hash != row.document_hash) return fail(OrvaneError::validation("UI artifact hash mismatch"));
  // SQLite integers are signed 64-bit values. This check makes the narrowing casts below lossless:
  // a schema version of 65535 passes and 65536 fails.
  if (row.schema_version < 0 || row.schema_version > 0xFFFF || row.sequence < 0)
    return fail(OrvaneError::storage(0, "UI artifact column out of range"));
  out.id = row.id;
  out.owner_user_id = row.owner_user_id;
  out.session_id = row.session_id;
  out.message_id = row.message_id;
  out.execution_id = row.execution_id;
  out.workflow_id = row.workflow_id;
  out.schema_version = static_cast<std::uint16_t>(row.schema_version);
  out.title = row.title;
  out.summary = row.summary;
  out.sequence = static_cast<std::uint64_t>(row.sequence);
  out.document_hash = row.document_hash;
  out.document = std::move(*document);
  out.created_at = columns.created_at;
  out.updated_at = columns.updated_at;
  return out;
}

// Neither validates nor hashes: document_hash is copied as given. The caller must supply a hash
// that matches the document, or the row will be refused when it is read back.
Result<storage::write_actor::UiArtifactRow> artifact_to_row(const UiArtifactV1& a) {
  return storage::write_actor::UiArtifactRow{
      a.id,    a.owner_user_id, a.session_id,
      a.message_id, a.execution_id, a.workflow_id,
      a.schema_version, a.title, a.summary,
      std::string(status_name(a.status)), static_cast<std::int64_t>(a.sequence),
      a.document_hash, gui::to_json_text(a.document)};
}

// The id and owner are taken by value so that they live in the coroutine frame across the
// suspension; the storage engine is a reference and must outlive the task.
runtime::Task<Result<std::optional<UiArtifactV1>>> get_artifact(storage::StorageEngine& storage, std::string id,
                                                                 Owner owner) {
  // The owner is bound twice because in SQL "= NULL" is never true. With no owner the first branch
  // selects rows whose owner is NULL; with owner "u1" that branch is false and only rows of "u1"
  // match.
  const std::string sql = artifact_query("id = ? AND ((? IS NULL AND owner_user_id IS NULL) OR owner_user_id = ?)");
  std::vector<Json> params{Json(id), optional_param(owner), optional_param(owner)};
  auto rows = co_await storage::query_rows(storage.pool(), sql, std::move(params), read_columns);
  if (!rows) co_return fail(std::move(rows.error()));
  // An unknown id and an artifact of another owner both end here as an empty optional, so the
  // caller cannot tell them apart.
  if (rows->empty()) co_return std::optional<UiArtifactV1>{};
  auto artifact = parse_artifact_row(rows->front());
  if (!artifact) co_return fail(std::move(artifact.error()));
  co_return std::optional<UiArtifactV1>(std::move(*artifact));
}

runtime::Task<Result<std::vector<ArtifactColumns>>> list_artifact_rows(storage::StorageEngine& storage,
                                                                        std::string session_id, Owner owner) {
  const std::string sql = artifact_query(
      "session_id = ? AND ((? IS NULL AND owner_user_id IS NULL) OR owner_user_id = ?) "
      "ORDER BY sequence DESC, updated_at DESC");
  std::vector<Json> params{Json(session_id), optional_param(owner), optional_param(owner)};
  co_return co_await storage::query_rows(storage.pool(), sql, std::move(params), read_columns);
}

runtime::Task<Result<void>> write_artifact(storage::StorageEngine& storage, storage::write_actor::UiArtifactRow row) {
  namespace wa = storage::write_actor;
  // The lambda captures the row by reference and moves it into the operation. That works because
  // the row stays in this coroutine's frame until the await completes.
  auto changed = co_await wa::request<std::uint64_t>(storage.writer(), [&](wa::Count reply) -> wa::WriteOp {
    return wa::UpsertUiArtifact{std::move(row), std::move(reply)};
  });
  if (!changed) co_return fail(std::move(changed.error()));
  // A statement can run without error and still write nothing, so the count needs its own test.
  if (*changed == 0) co_return fail(OrvaneError::validation("UI artifact owner mismatch"));
  co_return Result<void>{};
}

runtime::Task<Result<std::optional<UiArtifactDataV1>>> get_artifact_data(storage::StorageEngine& storage,
                                                                          std::string artifact_id,
                                                                          std::string binding_id,
                                                                          std::string data_id, Owner owner) {
  // Ownership is taken from the joined artifact row. The artifact, binding and row ids must all
  // match, so a correct row id with the wrong binding id finds nothing.
  constexpr std::string_view sql =
      "SELECT d.id, d.artifact_id, d.binding_id, d.data_json, d.data_hash, d.updated_at\n"
      "FROM ui_artifact_data d JOIN ui_artifacts a ON a.id = d.artifact_id\n"
      "WHERE d.artifact_id = ? AND d.binding_id = ? AND d.id = ?\n"
      "AND ((? IS NULL AND a.owner_user_id IS NULL) OR a.owner_user_id = ?)";
  std::vector<Json> params{Json(artifact_id), Json(binding_id), Json(data_id), optional_param(owner),
                           optional_param(owner)};
  auto rows = co_await storage::query_rows(storage.pool(), sql, std::move(params), [](storage::sqlite::Statement& s) {
    return std::array<std::string, 6>{s.column_text(0), s.column_text(1), s.column_text(2),
                                      s.column_text(3), s.column_text(4), s.column_text(5)};
  });
  if (!rows) co_return fail(std::move(rows.error()));
  if (rows->empty()) co_return std::optional<UiArtifactDataV1>{};
  auto& r = rows->front();
  Json value;
  // Stored text that is not JSON makes parse throw; the catch turns that into an ordinary error
  // result.
  try {
    value = Json::parse(r[3]);
  } catch (const Json::exception& e) {
    co_return fail(OrvaneError::serialization(e.what()));
  }
  co_return std::optional<UiArtifactDataV1>(
      UiArtifactDataV1{std::move(r[0]), std::move(r[1]), std::move(r[2]), std::move(value), std::move(r[4]), std::move(r[5])});
}

ClientFaultV1 fault(OrvaneError error, std::string_view operation) {
  return ClientFaultV1::from_orvane_for_operation(std::move(error), operation);
}

// Going through the text keeps the members in the order the serializer wrote them; a plain
// nlohmann::json would sort the keys.
nlohmann::ordered_json artifact_json(const UiArtifactV1& artifact) {
  return nlohmann::ordered_json::parse(gui::to_json_text(artifact));
}

// Boost.Describe needs this in the struct's own namespace. A new field has to be added to the list
// before describe-based code can see it.
BOOST_DESCRIBE_STRUCT(UiArtifactDataV1, (), (id, artifact_id, binding_id, value, data_hash, updated_at))

nlohmann::ordered_json artifact_data_json(const UiArtifactDataV1& data) { return util::record_json(data); }

}  // namespace orvane::generative_ui::artifacts

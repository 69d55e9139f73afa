// The owner-scoped artifact store: the mapping between a `ui_artifacts` row
// and a UiArtifactV1, the read-back checks (status, document, validation and
// a fresh hash), the binding values of `ui_artifact_data`, owner resolution
// and the fault builder of the artifact operations. Every statement matches
// the owner (NULL is the local owner); reads use the read pool, writes the
// write actor. A binding value's row id is the artifact id, ":" and the
// binding's dataRef, so equal dataRefs of different artifacts never meet.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/fwd.hpp"
#include "contracts/desktop_fault.hpp"
#include "contracts/error.hpp"
#include "contracts/generative_ui/artifact.hpp"
#include "runtime/runtime.hpp"
#include "storage/fwd.hpp"
#include "storage/write_actor.hpp"

namespace orvane::generative_ui::artifacts {

using Owner = std::optional<std::string>;
using contracts::desktop_fault::ClientFaultV1;
using contracts::generative_ui::UiArtifactV1;

// A failure already turned into the fault of its operation.
template <typename T>
using FaultOr = std::expected<T, ClientFaultV1>;

// One row of the artifact query: the written columns and the two times.
struct ArtifactColumns {
  storage::write_actor::UiArtifactRow row;
  std::string created_at;
  std::string updated_at;
};

// One stored binding value as the page receives it.
struct UiArtifactDataV1 {
  std::string id;
  std::string artifact_id;
  std::string binding_id;
  nlohmann::json value;
  std::string data_hash;
  std::string updated_at;
};

inline constexpr std::string_view kArtifactColumns =
    "id, owner_user_id, session_id, message_id, execution_id, workflow_id, schema_version, title, summary, status, "
    "sequence, document_hash, document_json, created_at, updated_at";

Owner owner_user_id(const config::ConfigService& config);

std::string_view status_name(contracts::generative_ui::UiArtifactStatus status);  // "draft" ... "archived"

std::string data_row_id(std::string_view artifact_id, std::string_view data_ref);

Result<UiArtifactV1> parse_artifact_row(const ArtifactColumns& columns);
Result<storage::write_actor::UiArtifactRow> artifact_to_row(const UiArtifactV1& artifact);

runtime::Task<Result<std::optional<UiArtifactV1>>> get_artifact(storage::StorageEngine& storage, std::string id,
                                                                 Owner owner);
// Every row of the session for the owner, highest sequence first, then the
// latest update; unparsed.
runtime::Task<Result<std::vector<ArtifactColumns>>> list_artifact_rows(storage::StorageEngine& storage,
                                                                        std::string session_id, Owner owner);
// Zero changed rows (another owner, or a sequence not one above the stored
// one) is "UI artifact owner mismatch".
runtime::Task<Result<void>> write_artifact(storage::StorageEngine& storage, storage::write_actor::UiArtifactRow row);
runtime::Task<Result<std::optional<UiArtifactDataV1>>> get_artifact_data(storage::StorageEngine& storage,
                                                                          std::string artifact_id,
                                                                          std::string binding_id,
                                                                          std::string data_id, Owner owner);

ClientFaultV1 fault(OrvaneError error, std::string_view operation);

// The page's JSON forms.
nlohmann::ordered_json artifact_json(const UiArtifactV1& artifact);
nlohmann::ordered_json artifact_data_json(const UiArtifactDataV1& data);

}  // namespace orvane::generative_ui::artifacts

// The artifact operations behind the page's commands: create, read, list,
// store and read binding values, delete and patch. Each resolves the owner
// once, touches only that owner's rows, writes through the write actor and
// returns what it reads back; a failure comes as the fault of the step's
// operation name ("ui_artifact.create.owner" ...), the detail kept here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "contracts/generative_ui/artifact.hpp"
#include "generative_ui/artifacts/requests.hpp"
#include "generative_ui/artifacts/store.hpp"

namespace orvane::generative_ui::artifacts {

inline constexpr std::size_t kMaxBindingDataBytes = 1048576;

runtime::Task<FaultOr<UiArtifactV1>> create_artifact(storage::StorageEngine& storage, Owner owner,
                                                     CreateUiArtifactRequestV1 request);
runtime::Task<FaultOr<std::optional<UiArtifactV1>>> read_artifact(storage::StorageEngine& storage, Owner owner,
                                                                  std::string artifact_id);
runtime::Task<FaultOr<std::vector<UiArtifactV1>>> list_artifacts(storage::StorageEngine& storage, Owner owner,
                                                                 std::string session_id);
runtime::Task<FaultOr<std::optional<UiArtifactDataV1>>> read_artifact_data(storage::StorageEngine& storage,
                                                                           Owner owner, std::string artifact_id,
                                                                           std::string binding_id);
// `owner` is asked for only after the size check.
runtime::Task<FaultOr<UiArtifactDataV1>> put_artifact_data(storage::StorageEngine& storage,
                                                           const config::ConfigService& config,
                                                           PutUiArtifactDataRequestV1 request);
runtime::Task<FaultOr<bool>> delete_artifact(storage::StorageEngine& storage, Owner owner, std::string artifact_id);
runtime::Task<FaultOr<UiArtifactV1>> patch_artifact(storage::StorageEngine& storage, Owner owner,
                                                    contracts::generative_ui::UiArtifactPatchV1 patch);

}  // namespace orvane::generative_ui::artifacts

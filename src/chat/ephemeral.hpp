// Ephemeral chat sessions: marking a session ephemeral and storing the
// outcome chosen when it ends (keep the selected user nodes 90 days, promote
// them to library candidates, archive the session, or discard it). Every
// statement is keyed by the session and the signed-in owner, so another
// owner's session is refused rather than changed. An "archived" outcome
// writes the session's history as a gzip tar file under the data directory
// before the row that names it; a discarded session keeps no file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "contracts/error.hpp"
#include "contracts/node_lifecycle.hpp"
#include "runtime/runtime.hpp"
#include "storage/fwd.hpp"

namespace orvane::chat::ephemeral {

inline constexpr std::int64_t kKeepSeconds = 7'776'000;  // 90 days
inline constexpr std::string_view kArchiveDir = "archives";

runtime::Task<Result<void>> mark(storage::StorageEngine& storage, std::optional<std::string> owner,
                                 std::string session_id, bool is_ephemeral);

// Fails with the first failure: the archive, the statements, the audit row.
runtime::Task<Result<void>> finalize(runtime::Runtime& runtime, storage::StorageEngine& storage,
                                     std::optional<std::string> owner, std::string session_id,
                                     contracts::node_lifecycle::EphemeralOutcome outcome,
                                     std::vector<std::string> selected_node_ids);

// "archives/<archive id>.tar.gz" under the data directory.
std::filesystem::path archive_file_path(const std::filesystem::path& data_dir, std::string_view archive_id);

}  // namespace orvane::chat::ephemeral

// Ephemeral chat sessions: marking a session ephemeral and storing the
// outcome chosen when it ends (keep the selected user nodes 90 days, promote
// them to library candidates, archive the session, or discard it). Both
// commands answer a failure with the error's display text. Every statement
// is keyed by the session and the signed-in owner, so another owner's session
// is refused rather than changed. An "archived" outcome writes the session's
// history as a gzip tar file under the data directory before the row that
// names it; a discarded session keeps no file.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "contracts/error.hpp"
#include "contracts/node_lifecycle.hpp"
#include "ipc/command_table.hpp"
#include "runtime/runtime.hpp"

namespace orvane::storage {
class StorageEngine;
}

namespace orvane::commands::chat_ephemeral {

inline constexpr std::int64_t kKeepSeconds = 7'776'000;  // 90 days
inline constexpr std::string_view kArchiveDir = "archives";

std::span<const ipc::CommandEntry> entries();

runtime::Task<Result<void>> mark_impl(storage::StorageEngine& storage, std::optional<std::string> owner,
                                      std::string session_id, bool is_ephemeral);

// Success, or the display text of the first failure.
runtime::Task<std::expected<void, std::string>> finalize_impl(runtime::Runtime& runtime, storage::StorageEngine& storage,
                                                       std::optional<std::string> owner, std::string session_id,
                                                       contracts::node_lifecycle::EphemeralOutcome outcome,
                                                       std::vector<std::string> selected_node_ids);

// "archives/<archive id>.tar.gz" under the data directory.
std::filesystem::path archive_file_path(const std::filesystem::path& data_dir, std::string_view archive_id);

}  // namespace orvane::commands::chat_ephemeral

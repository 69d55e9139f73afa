// The market snapshot "plugin-market/official-snapshot.json": the accepted
// plugins of one upstream commit and the refusal lines, written only by the
// sync (through write_json_atomic) and read by every market command. Reading
// brings the readiness of entries written by earlier versions up to date.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "plugin_market/records.hpp"
#include "runtime/async_mutex.hpp"

namespace orvane::plugin_market {

inline constexpr std::uint32_t kSnapshotSchemaVersion = 2;

std::filesystem::path snapshot_path(const std::filesystem::path& data_dir);

Outcome<PluginMarketSnapshot> read_snapshot(const std::filesystem::path& data_dir);

// "syncedAt" parses and lies less than 86,400 s in the past (not ahead).
bool snapshot_is_fresh(const PluginMarketSnapshot& snapshot);

// Serialises the syncs of the command and the background task.
runtime::AsyncMutex& market_sync_lock();

// Takes the snapshot whose entries already carry install state.
PluginMarketSyncResult sync_result(bool changed, PluginMarketSnapshot snapshot, std::optional<std::string> warning);

}  // namespace orvane::plugin_market

// The memory backup file: one JSON object of eight keys in a fixed order,
// indented by two spaces. The reader skips unknown keys, refuses a key given
// twice, and reads a missing `tombstones` as none and a missing `skills` as
// the empty bundle; every other key is required.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/error.hpp"
#include "memory/records.hpp"
#include "skills/procedural/backup.hpp"

namespace orvane::memory {

inline constexpr std::uint32_t kBackupFormatVersion = 1;

struct MemoryBackup {
  std::uint32_t format_version = kBackupFormatVersion;
  std::string profile_id;
  MemorySettings settings;
  std::vector<MemoryEntry> entries;
  std::vector<MemoryJourneyEvent> journey;
  std::vector<MemoryTombstone> tombstones;
  skills::procedural::SkillBackupBundle skills;
  std::string created_at;
};

std::string backup_text(const MemoryBackup& backup);
// Serialization errors for anything that is not a backup of this shape.
Result<MemoryBackup> read_backup(std::string_view text);

}  // namespace orvane::memory

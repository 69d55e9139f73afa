// The skills bundle of a memory backup: the skills a profile can see with
// their files and origin, and the profile's whole review state. A restore
// checks the whole bundle before it writes anything and then writes only
// what is missing, never replacing a skill, candidate, rollback copy, audit
// event or tombstone that is there; a skill deleted since the backup stays
// deleted.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "skills/procedural/context.hpp"
#include "skills/procedural/records.hpp"

namespace orvane::skills::procedural {

inline constexpr std::uint32_t kSkillsBackupFormatVersion = 1;

struct SkillTreeBackup {
  std::string folder;
  SkillOrigin origin = SkillOrigin::UserCreated;
  FileMap files;
};

struct SkillBackupBundle {
  std::uint32_t format_version = kSkillsBackupFormatVersion;
  std::vector<SkillTreeBackup> active_skills;
  std::vector<SkillCandidate> candidates;
  std::vector<SkillAuditEvent> audit_events;
  std::vector<SkillTombstone> tombstones;
};

nlohmann::ordered_json to_json(const SkillTreeBackup& skill);
nlohmann::ordered_json to_json(const SkillBackupBundle& bundle);
// Every member required; unknown members skipped.
Result<SkillTreeBackup> skill_tree_backup_from_json(const nlohmann::json& value);
Result<SkillBackupBundle> skills_bundle_from_json(const nlohmann::json& value);

// Every skill of the managed folder, and every skill of a base root that a
// restore would accept (others are logged and left out: they live on in
// their own roots); the candidates, audit events and tombstones.
Outcome<SkillBackupBundle> create_skills_backup(const SkillToolContext& context);

// The number of skills and candidates written. A skill whose folder a base
// root of the context already holds is not copied into the managed folder.
Outcome<std::size_t> restore_skills_backup(const SkillToolContext& context, const SkillBackupBundle& bundle);

}  // namespace orvane::skills::procedural

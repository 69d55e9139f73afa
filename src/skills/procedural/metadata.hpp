// The sidecar ".orvane-skill.json" of a skill folder: where the skill came
// from and when the system last wrote it. A missing or broken sidecar is a
// user-created skill with both times 0; it is never an error.
#pragma once

#include <filesystem>

#include "skills/procedural/context.hpp"
#include "skills/procedural/records.hpp"

namespace orvane::skills::procedural {

SkillMetadata metadata_for(const std::filesystem::path& folder, const FileMap& files);

// Rewrites the sidecar with `origin` and the folder's current revision,
// keeping a positive createdAtMs.
Outcome<void> write_origin_metadata(const std::filesystem::path& folder, SkillOrigin origin);

}  // namespace orvane::skills::procedural

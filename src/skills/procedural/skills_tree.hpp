// The Hermes skills tree: the folder "skills" beside a Hermes memory export,
// one sub-folder per skill holding exactly its file map. An export lands by
// one rename of a staging folder that never replaces a "skills" folder; an
// import makes no skill active, only pending "create" candidates (one per
// sub-folder and revision, found again on a second run) for the user to
// review.
#pragma once

#include <filesystem>
#include <vector>

#include "skills/procedural/context.hpp"
#include "skills/procedural/records.hpp"

namespace orvane::skills::procedural {

// Refuses a target that already holds anything named "skills".
Outcome<void> check_skills_export_target(const std::filesystem::path& export_dir);

// The number of skills written to `export_dir`/skills.
Outcome<std::size_t> export_skills_tree(const SkillToolContext& context, const std::filesystem::path& export_dir);

// The candidates created or found again, in sub-folder order.
Outcome<std::vector<SkillCandidate>> import_skills_tree(const SkillToolContext& context,
                                                        const std::filesystem::path& import_dir);

}  // namespace orvane::skills::procedural

// Removing an installed skill from the installed-skills folder: an official
// catalog id names its install folder, any other id must name exactly one
// visible skill folder there. The folder is first renamed out of sight
// (".uninstalling-skill-<uuid>") and then deleted, so a skill is either
// there whole or gone; remains of a failed deletion keep the hidden name,
// which every scan passes over.
#pragma once

#include <filesystem>
#include <string_view>

#include "skills/procedural/context.hpp"
#include "skills/skill_entry.hpp"

namespace orvane::skills {

procedural::Outcome<SkillSummary> uninstall_skill(const std::filesystem::path& root, std::string_view skill_id);

}  // namespace orvane::skills

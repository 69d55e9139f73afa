// Where skills are looked for and where one account and memory profile keep
// their managed skills: the ordered skill roots (Office skills of the
// resources, the user's own, the installed ones, the plugins'), the Office
// skill folders, and the skill tool scope. Roots are built afresh on each
// call and nothing is created on disk here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/fwd.hpp"
#include "platform/fwd.hpp"
#include "runtime/runtime.hpp"
#include "skills/procedural/context.hpp"
#include "storage/fwd.hpp"

namespace orvane::skills {

inline constexpr std::string_view kOfficeSkillNames[] = {"docx", "xlsx", "pptx", "pdf"};

// The first 24 lower-case hex digits of the SHA-256 of the id's bytes.
std::string scope_hash(std::string_view id);

// RES/office-skills when that is a folder, else RES/resources/office-skills;
// none only when the resource folder cannot be resolved.
std::optional<std::filesystem::path> bundled_office_skills_root();

// The canonical docx, xlsx, pptx and pdf folders, each holding "SKILL.md".
procedural::Outcome<std::vector<std::filesystem::path>> bundled_office_skill_paths();

// Office root, HOME/.orvane/skills, DATA/skills, then the plugins' skill
// roots; a later root's skill hides an earlier one of the same name.
std::vector<std::filesystem::path> skill_dirs(const platform::Shell& shell);

// DATA/skills, the folder of imported and official skills.
procedural::Outcome<std::filesystem::path> installed_skills_dir(const platform::Shell& shell);

procedural::Outcome<procedural::SkillToolContext> scoped_skill_tool_context(const platform::Shell& shell,
                                                                            std::string_view account_id,
                                                                            std::string_view profile_id);

// The signed-in account ("__local__" when nobody is) and its active profile.
runtime::Task<procedural::Outcome<procedural::SkillToolContext>> active_skill_tool_context(
    const platform::Shell& shell, const config::ConfigService& settings, storage::StorageEngine& storage);

}  // namespace orvane::skills

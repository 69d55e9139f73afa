// Skills as the library and the agent see them: a folder holding a non-empty
// "SKILL.md", found in the immediate sub-folders of an ordered list of roots.
// Nothing is cached; every call reads the file system afresh and what cannot
// be read simply is no skill.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <expected>

namespace orvane::skills {

struct SkillEntry {
  std::string name;         // front-matter name, else the folder's own name
  std::string description;  // front-matter description, else empty
  std::filesystem::path path;  // as passed in (joined to its root in discovery)
};

struct SkillSummary {
  std::string name;
  std::string description;
};

std::optional<SkillEntry> read_skill_entry(const std::filesystem::path& folder);

// "技能目录必须包含非空 SKILL.md：" and the folder when it holds no skill.
std::expected<SkillEntry, std::string> skill_entry_from_dir(const std::filesystem::path& folder);

// One entry per name, a later root's replacing an earlier one's, sorted by
// name in byte order. Folders whose names begin with "." are staging folders
// of installs and approvals, never skills.
std::vector<SkillEntry> discover_skills(std::span<const std::filesystem::path> roots);

std::vector<SkillSummary> list_skill_summaries(std::span<const std::filesystem::path> roots);

}  // namespace orvane::skills

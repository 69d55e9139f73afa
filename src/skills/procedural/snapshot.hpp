// Skill folders read into file maps and written back, their discovery across
// the skill search folders, the lookup of one skill by folder or name, and
// the managed store's reading of a "SKILL.md" header.
//
// Reading enforces the limits of a skill folder: no links or special files at
// any depth, at most 512 files in the map, 2 MiB per file and 20 MiB for all
// regular files met, valid UTF-8 text. Files outside the managed layout (and
// the sidecar) count toward the limits but are not in the map.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "skills/procedural/context.hpp"

namespace orvane::skills::procedural {

struct SkillHeader {
  std::string name;         // front-matter name, else the fallback
  std::string description;  // front-matter description, else empty
  std::string body;         // trimmed; may be empty
};

struct SkillDir {
  std::filesystem::path path;
  FileMap files;
};

SkillHeader parse_header(std::string_view text, std::string_view fallback_name);

// A folder that does not exist reads as an empty map.
Outcome<FileMap> snapshot_dir(const std::filesystem::path& folder);

// Fills a new folder; plain writes, what was written stays on failure.
Outcome<void> write_snapshot(const std::filesystem::path& target, const FileMap& files);

// The skill folders (real folders, not links, not names beginning with ".")
// of the search folders, a later search folder's replacing an earlier one's
// of the same name, in ascending order of folder names. Any folder that
// cannot be read fails the whole discovery.
Outcome<std::vector<SkillDir>> discover_dirs(std::span<const std::filesystem::path> roots);

// Discovery for listing, viewing and lookup: a folder of a base root that
// cannot be read is logged and passed over, so one broken shared skill does
// not hide every profile's skills; one of the managed folder still fails.
Outcome<std::vector<SkillDir>> discover_visible(const SkillToolContext& context);

// The first skill, by name, whose folder name or name equals `skill`, read
// from the last search folder holding that folder.
Outcome<SkillDir> locate_skill(const SkillToolContext& context, std::string_view skill);

// The folder's last component when it is valid UTF-8, else empty.
std::string folder_name(const std::filesystem::path& folder);

}  // namespace orvane::skills::procedural

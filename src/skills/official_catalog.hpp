// The official skills: a fixed catalog of 23 skills from three GitHub
// repositories, each pinned to one commit, and the installer that unpacks
// one skill from the repository archive of that commit into the
// installed-skills folder. An installed official skill carries the
// provenance file ".orvane-official-skill.json" that ties the folder to its
// repository, commit and path; a folder without matching provenance is never
// taken for, or replaced by, an official skill.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skills/procedural/context.hpp"
#include "skills/skill_entry.hpp"

namespace orvane::skills {

// The web site of the catalog's repositories.
inline constexpr std::string_view kGithubWebBase = "https://github.com";

struct OfficialSkillSource {
  std::string_view id;
  std::string_view name;
  std::string_view repository;  // owner/name
  std::string_view license;
  std::string_view commit;
  std::uint64_t stars;
};

struct OfficialSkillDefinition {
  std::string_view id;
  std::string_view name;
  std::string_view description;
  std::string_view category;
  std::string_view source;
  std::string_view path;    // the skill's folder in the repository
  std::string_view folder;  // its folder under the install root
};

struct OfficialSkillProvenance {
  std::string skill_id;
  std::string repository;
  std::string commit;
  std::string path;
};

struct OfficialSkillCatalogItem {
  const OfficialSkillDefinition* row;
  const OfficialSkillSource* source;
  bool installed = false;
};

inline constexpr std::string_view kProvenanceFile = ".orvane-official-skill.json";

const OfficialSkillDefinition* find_official_skill(std::string_view id);
const OfficialSkillSource* official_skill_source(std::string_view id);

std::vector<OfficialSkillCatalogItem> official_skill_catalog(const std::filesystem::path& root);

bool has_matching_official_provenance(const std::filesystem::path& folder, const OfficialSkillDefinition& row,
                                      const OfficialSkillSource& source);

// The provenance file's text: one member per line, no final line feed.
std::string provenance_text(const OfficialSkillProvenance& provenance);

nlohmann::ordered_json to_json(const OfficialSkillSource& source);
nlohmann::ordered_json to_json(const OfficialSkillCatalogItem& item);

// Unpacks the gzip-compressed tar archive from memory: only the entries
// below its top folder and the row's path, plain files and folders only.
procedural::Outcome<SkillSummary> install_official_skill_archive(const std::filesystem::path& root,
                                                                 const OfficialSkillDefinition& row,
                                                                 std::string_view archive);

}  // namespace orvane::skills

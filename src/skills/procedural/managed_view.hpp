// The read side of the managed store: the skills one account and profile can
// use, one skill file opened for reading, and the tombstones of deleted
// skills. Everything is read afresh on every call and nothing is written.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skills/procedural/context.hpp"
#include "skills/procedural/records.hpp"

namespace orvane::skills::procedural {

struct ManagedSkillSummary {
  std::string name;
  std::string description;
  std::string folder;
  std::string category;
  SkillOrigin origin = SkillOrigin::UserCreated;
  std::string revision;  // of the current files, never the sidecar's
  std::vector<std::string> support_files;
};

struct ManagedSkillView {
  ManagedSkillSummary summary;
  std::string body;  // of "SKILL.md", whatever file was asked for
  std::string file_path;
  std::string file_content;
};

nlohmann::ordered_json to_json(const ManagedSkillSummary& summary);
nlohmann::ordered_json to_json(const ManagedSkillView& view);

// Sorted by name (stable, so equal names keep their folders' order). A query
// is trimmed and ASCII lower-cased and must occur in "name description folder".
Outcome<std::vector<ManagedSkillSummary>> managed_skills_list(const SkillToolContext& context,
                                                              std::optional<std::string_view> query);

// `file_path` "SKILL.md" when absent.
Outcome<ManagedSkillView> managed_skill_view(const SkillToolContext& context, std::string_view skill,
                                             std::optional<std::string_view> file_path);

// In listing order.
Outcome<std::vector<SkillTombstone>> read_skill_tombstones(const std::filesystem::path& review_dir);

}  // namespace orvane::skills::procedural

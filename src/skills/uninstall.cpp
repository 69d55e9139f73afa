/*
 * Uninstalls one skill by resolving its id to a folder, reading its entry, renaming the folder and
 * deleting it, in that order. A failure up to the rename leaves the skill in place. After the
 * rename the skill is out of view even if the deletion fails.
 */
#include "skills/uninstall.hpp"

#include "skills/official_catalog.hpp"
#include "util/uuid.hpp"

namespace orvane::skills {

namespace fs = std::filesystem;
using procedural::failure;
using procedural::Outcome;

namespace {

std::vector<fs::path> folders_named(const fs::path& root, std::string_view skill_id) {
  std::vector<fs::path> matches;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return matches;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (it->path().filename().string().starts_with('.') || !it->is_directory(type_ec) || type_ec) continue;
    auto entry = skill_entry_from_dir(it->path());
    if (entry && entry->name == skill_id) matches.push_back(it->path());
  }
  return matches;
}

}  // namespace

Outcome<SkillSummary> uninstall_skill(const fs::path& root, std::string_view skill_id) {
  fs::path target;
  if (const OfficialSkillDefinition* row = find_official_skill(skill_id)) {
    target = root / std::string(row->folder);
  } else {
    auto matches = folders_named(root, skill_id);
    // No match and several matches fail alike, before anything on disk has changed.
    if (matches.size() != 1) return failure("无法唯一定位待卸载技能：" + std::string(skill_id));
    target = std::move(matches.front());
  }
  // The entry must be read before the rename, as it supplies the returned summary and its file is
  // deleted below.
  auto entry = skill_entry_from_dir(target);
  if (!entry) return std::unexpected(std::move(entry.error()));

  // The fresh UUID keeps the name clear of remains left by earlier attempts.
  fs::path staging = root / (".uninstalling-skill-" + util::new_uuid_v4());
  std::error_code ec;
  fs::rename(target, staging, ec);
  if (ec) return failure("暂存待卸载技能失败: ", ec);
  // A half-deleted skill stays hidden under the staging name rather than
  // coming back into view incomplete.
  fs::remove_all(staging, ec);
  if (ec) return failure("卸载技能失败: ", ec);
  return SkillSummary{std::move(entry->name), std::move(entry->description)};
}

}  // namespace orvane::skills

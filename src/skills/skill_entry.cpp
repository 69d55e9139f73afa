/*
 * Turns folders into skill entries by reading the header of their "SKILL.md". read_skill_entry is
 * the one test of what counts as a skill here. Discovery applies it to the visible sub-folders of
 * the roots and merges the results in a map, which yields both the replacement by name and the
 * sorted order.
 */
#include "skills/skill_entry.hpp"

#include <map>

#include "skills/front_matter.hpp"
#include "skills/procedural/files.hpp"
#include "util/utf8.hpp"

namespace orvane::skills {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_text(const fs::path& file) {
  auto text = procedural::read_file(file);
  if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::optional<SkillEntry> read_skill_entry(const fs::path& folder) {
  auto text = read_text(folder / "SKILL.md");
  if (!text) return std::nullopt;
  // "a/b/" names the folder b, as its last component would.
  fs::path last = folder.has_filename() ? folder.filename() : folder.parent_path().filename();
  std::string fallback = last.string();
  // The folder name is tested even when the header supplies a name, so a path such as "/" or ".."
  // is refused whatever its file says.
  if (fallback.empty() || fallback == "." || fallback == ".." || !util::is_valid_utf8(fallback)) return std::nullopt;

  FrontMatterHeader header = read_front_matter_header(*text);
  if (!header.has_body) return std::nullopt;
  return SkillEntry{header.name.value_or(std::move(fallback)), header.description.value_or(""), folder};
}

std::expected<SkillEntry, std::string> skill_entry_from_dir(const fs::path& folder) {
  if (auto entry = read_skill_entry(folder)) return std::move(*entry);
  return std::unexpected("技能目录必须包含非空 SKILL.md：" + folder.string());
}

std::vector<SkillEntry> discover_skills(std::span<const fs::path> roots) {
  std::map<std::string, SkillEntry> by_name;
  for (const auto& root : roots) {
    std::error_code ec;
    fs::directory_iterator it(root, ec), end;
    // A listing error ends this root only; entries already found stay and the next root is tried.
    for (; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.starts_with(".")) continue;
      std::error_code type_ec;
      if (!it->is_directory(type_ec)) continue;  // follows links to folders
      if (auto entry = read_skill_entry(it->path())) {
        // The key is the entry's name, so folders "a" and "b" whose headers both say "x" give one
        // entry. It is copied first because the entry is moved in the same call.
        std::string key = entry->name;
        by_name.insert_or_assign(std::move(key), std::move(*entry));
      }
    }
  }
  std::vector<SkillEntry> out;
  out.reserve(by_name.size());
  for (auto& [name, entry] : by_name) out.push_back(std::move(entry));
  return out;
}

std::vector<SkillSummary> list_skill_summaries(std::span<const fs::path> roots) {
  std::vector<SkillSummary> out;
  for (auto& entry : discover_skills(roots)) out.push_back({std::move(entry.name), std::move(entry.description)});
  return out;
}

}  // namespace orvane::skills

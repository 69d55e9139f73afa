/*
 * Answers read requests from skill folders that are loaded into memory first. Listing starts from
 * discover_visible and viewing from locate_skill; both then parse the header of "SKILL.md" and
 * build the same summary through summarize. An error from a lower step is passed on unchanged.
 */
#include "skills/procedural/managed_view.hpp"

#include <algorithm>

#include "chat/text.hpp"
#include "skills/procedural/files.hpp"
#include "skills/procedural/metadata.hpp"
#include "skills/procedural/names.hpp"
#include "skills/procedural/revision.hpp"
#include "skills/procedural/snapshot.hpp"
#include "util/ascii.hpp"
#include "util/json_record.hpp"

namespace orvane::skills::procedural {

namespace {

// A folder without "SKILL.md" gives an empty text instead of an error. The view points into the
// map and must not outlive it.
std::string_view skill_text(const FileMap& files) {
  auto skill = files.find("SKILL.md");
  return skill == files.end() ? std::string_view() : std::string_view(skill->second);
}

ManagedSkillSummary summarize(const SkillDir& dir, SkillHeader header, std::string folder) {
  ManagedSkillSummary out;
  // Runs first because the name and description are moved out of the header right after.
  out.category = classify(header.name, header.description, dir.files);
  out.name = std::move(header.name);
  out.description = std::move(header.description);
  out.folder = std::move(folder);
  out.origin = metadata_for(dir.path, dir.files).origin;
  out.revision = revision(dir.files);
  for (const auto& [key, text] : dir.files)
    if (key != "SKILL.md") out.support_files.push_back(key);
  return out;
}

}  // namespace

// Boost.Describe knows just the fields named here, so a new member of either struct has to be
// added to its list as well.
BOOST_DESCRIBE_STRUCT(ManagedSkillSummary, (), (name, description, folder, category, origin, revision, support_files))
BOOST_DESCRIBE_STRUCT(ManagedSkillView, (), (summary, body, file_path, file_content))

nlohmann::ordered_json to_json(const ManagedSkillSummary& s) { return util::record_json(s); }
nlohmann::ordered_json to_json(const ManagedSkillView& v) { return util::record_json(v); }

Outcome<std::vector<ManagedSkillSummary>> managed_skills_list(const SkillToolContext& context,
                                                              std::optional<std::string_view> query) {
  std::optional<std::string> needle;
  // A blank query counts as none, so "  " lists every visible skill.
  if (query && !chat::trim(*query).empty()) needle = util::ascii_lower(chat::trim(*query));
  auto found = discover_visible(context);
  if (!found) return std::unexpected(std::move(found.error()));
  std::vector<ManagedSkillSummary> out;
  for (const auto& dir : *found) {
    std::string folder = folder_name(dir.path);
    SkillHeader header = parse_header(skill_text(dir.files), folder);
    // The three texts are searched as one, so a match may span them: name "git" with description
    // "helper tools" is found by "git helper".
    if (needle &&
        util::ascii_lower(header.name + " " + header.description + " " + folder).find(*needle) == std::string::npos)
      continue;
    out.push_back(summarize(dir, std::move(header), std::move(folder)));
  }
  // Names compare by bytes, so "Zeta" comes before "alpha".
  std::stable_sort(out.begin(), out.end(),
                   [](const ManagedSkillSummary& a, const ManagedSkillSummary& b) { return a.name < b.name; });
  return out;
}

Outcome<ManagedSkillView> managed_skill_view(const SkillToolContext& context, std::string_view skill,
                                             std::optional<std::string_view> file_path) {
  auto located = locate_skill(context, skill);
  if (!located) return std::unexpected(std::move(located.error()));
  std::string folder = folder_name(located->path);
  SkillHeader header = parse_header(skill_text(located->files), folder);
  std::string_view requested = file_path.value_or("SKILL.md");
  // The path is checked as it was given, before file_key changes its separators.
  if (auto checked = safe_file_path(requested); !checked) return std::unexpected(std::move(checked.error()));
  std::string key = file_key(requested);
  // The key only selects among the files already loaded; no path is opened with it.
  auto file = located->files.find(key);
  if (file == located->files.end()) return failure("Skill 文件不存在：" + key);
  // Copied now because braces evaluate from left to right: summarize takes the header over before
  // the body's turn comes.
  std::string body = header.body;
  std::string content = file->second;
  return ManagedSkillView{summarize(*located, std::move(header), std::move(folder)), std::move(body), std::move(key),
                          std::move(content)};
}

Outcome<std::vector<SkillTombstone>> read_skill_tombstones(const std::filesystem::path& review_dir) {
  return read_record_folder(review_dir / "tombstones", "读取 Skill tombstone 失败: ", "读取 Skill tombstone 失败: ",
                            "解析 Skill tombstone 失败: ", tombstone_from_json);
}

}  // namespace orvane::skills::procedural

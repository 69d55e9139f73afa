/*
 * Computes the revision that identifies a skill's content, the diffs between two states of it, its
 * structural checks and the text of a new SKILL.md. The revision and the comparison both rest on a
 * FileMap being walked in key order: one hashes in that order, the other merges two maps by it.
 * Diffs are built per file and then joined, and checks are gathered as evidence that is reduced to
 * a single verdict separately. No function here touches the file system.
 */
#include "skills/procedural/revision.hpp"

#include <limits>

#include "chat/text.hpp"
#include "skills/front_matter.hpp"
#include "skills/procedural/names.hpp"
#include "skills/procedural/snapshot.hpp"
#include "util/sha256.hpp"
#include "util/ascii.hpp"

namespace orvane::skills::procedural {

namespace {

// The lines are views into `text`, which must outlive them. A final line feed adds no empty line:
// "a\r\nb\n" gives "a" and "b", while "a\n\n" gives "a" and "".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// An absent text is shown as /dev/null, whereas an empty one keeps its path and counts 0 lines. A
// new file "x\ny\n" gets the header "@@ -1,0 +1,2 @@". Line ends are normalised, so a change from
// CRLF to LF shows equal lines on both sides.
std::string diff_text(const std::string& key, const std::optional<std::string>& before,
                      const std::optional<std::string>& after) {
  auto old_lines = before ? lines_of(*before) : std::vector<std::string_view>{};
  auto new_lines = after ? lines_of(*after) : std::vector<std::string_view>{};
  std::string out = "--- " + (before ? "a/" + key : std::string("/dev/null")) + "\n";
  out += "+++ " + (after ? "b/" + key : std::string("/dev/null")) + "\n";
  out += "@@ -1," + std::to_string(old_lines.size()) + " +1," + std::to_string(new_lines.size()) + " @@\n";
  for (auto line : old_lines) (out += '-').append(line) += '\n';
  for (auto line : new_lines) (out += '+').append(line) += '\n';
  return out;
}

}  // namespace

// An empty map yields the hash of no input and not an empty string, so callers that care must test
// for emptiness themselves.
std::string revision(const FileMap& files) {
  util::Sha256 digest;
  for (const auto& [key, text] : files) {
    digest.update(key);
    // The explicit length is needed, since a plain literal would end at the zero byte and add
    // nothing. The separator keeps {"a": "bc"} and {"ab": "c"} apart.
    digest.update(std::string_view("\x00", 1));
    digest.update(text);
    digest.update("\xFF");
  }
  return digest.finish_hex();
}

std::string hash_text(std::string_view text) { return util::sha256_hex(text); }

std::vector<SkillFileChange> changes_between(const FileMap& before, const FileMap& after) {
  std::vector<SkillFileChange> changes;
  auto old_it = before.begin();
  auto new_it = after.begin();
  while (old_it != before.end() || new_it != after.end()) {
    std::optional<std::string> old_text, new_text;
    std::string key;
    // Merges the two sorted maps: with keys a, b before and b, c after, a is a removal, b is
    // compared and c is an addition. The end tests come first so that neither end iterator is
    // read.
    if (new_it == after.end() || (old_it != before.end() && old_it->first < new_it->first)) {
      key = old_it->first;
      old_text = (old_it++)->second;
    } else if (old_it == before.end() || new_it->first < old_it->first) {
      key = new_it->first;
      new_text = (new_it++)->second;
    } else {
      key = old_it->first;
      // Compared before the increments below move both iterators on; as they have moved, the
      // `continue` for equal texts still makes progress.
      bool same = old_it->second == new_it->second;
      old_text = (old_it++)->second;
      new_text = (new_it++)->second;
      if (same) continue;
    }
    // Built before the next line moves the key and texts away.
    std::string diff = diff_text(key, old_text, new_text);
    changes.push_back({std::move(key), std::move(old_text), std::move(new_text), std::move(diff)});
  }
  return changes;
}

std::string joined_diff(const std::vector<SkillFileChange>& changes) {
  std::string out;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // Each diff already ends in a line feed, so this one leaves a blank line between two files.
    if (i) out += '\n';
    out += changes[i].diff;
  }
  return out;
}

// Reports every rule instead of stopping at the first that fails. The entry on name and body is
// added only when SKILL.md exists; without the file, "skill_md_present" has already failed.
std::vector<SkillValidationEvidence> validate_snapshot(const FileMap& files) {
  auto skill = files.find("SKILL.md");
  bool present = skill != files.end() && !chat::trim(skill->second).empty();
  bool safe = true;
  for (const auto& [key, text] : files) safe = safe && safe_file_path(key).has_value();

  std::vector<SkillValidationEvidence> out{
      {"skill_md_present", present, "Skill 必须包含非空 SKILL.md"},
      {"safe_paths", safe, "所有文件均限制在 SKILL.md、references/、templates/、scripts/"},
      // A map's keys are distinct by construction.
      {"unique_paths", true, "Skill 文件路径无重复"},
  };
  if (skill != files.end()) {
    SkillHeader header = parse_header(skill->second, "");
    bool loadable = !chat::trim(header.name).empty() && !chat::trim(header.body).empty();
    out.push_back({"metadata_and_body", loadable, "SKILL.md 包含名称与可加载正文"});
  }
  return out;
}

// Empty evidence passes, so the verdict means something only for a list that validate_snapshot has
// filled.
bool all_passed(const std::vector<SkillValidationEvidence>& evidence) {
  for (const auto& e : evidence)
    if (!e.passed) return false;
  return true;
}

std::string classify(std::string_view name, std::string_view description, const FileMap& files) {
  static constexpr std::pair<std::string_view, std::string_view> kKeywords[] = {
      {"pdf", "pdf"},           {"spreadsheet", "spreadsheet"}, {"excel", "spreadsheet"},
      {"document", "document"}, {"report", "report"},           {"research", "research"},
      {"presentation", "presentation"}, {"ppt", "presentation"},
  };
  // The space keeps a keyword from arising across the join, as "re" and "port" would otherwise do.
  std::string text = util::ascii_lower(std::string(name) + " " + std::string(description));
  // The first match in table order wins, wherever it stands in the text: "Report as PDF" is "pdf".
  // Matching is by substring, so "reporting" counts as "report". Files matter only when no keyword
  // is found.
  for (const auto& [keyword, category] : kKeywords)
    if (text.find(keyword) != std::string::npos) return std::string(category);
  for (const auto& [key, content] : files)
    if (key.starts_with("scripts/")) return "automation";
  return "general";
}

std::string skill_md(std::string_view name, std::string_view description, const std::optional<std::string>& content) {
  // Content that brings its own front matter is returned unchanged, and the name and description
  // arguments are then ignored.
  if (content && chat::trim_start(*content).starts_with("---")) return *content;
  // The default body stands in only for absent content; content that is present but empty stays
  // empty.
  std::string_view body = content ? std::string_view(*content) : "## Instructions\n- Follow this workflow safely.";
  return "---\nname: " + quoted_text(name) + "\ndescription: " + quoted_text(description) + "\n---\n" +
         std::string(chat::trim(body)) + "\n";
}

std::int64_t ms_since_epoch(std::chrono::system_clock::time_point time) {
  auto since = time.time_since_epoch();
  if (since.count() < 0) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // The duration is not negative at this point, so a negative count could only come from overflow.
  return ms < 0 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(ms);
}

std::int64_t now_ms() { return ms_since_epoch(std::chrono::system_clock::now()); }

}  // namespace orvane::skills::procedural

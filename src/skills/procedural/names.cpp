/*
 * Turns names and paths given from outside into forms the store accepts, and fixes where its
 * records and folders lie. The checks return an error with a message for the user. The path
 * builders only join their arguments and do not touch the disk, so code that writes a record and
 * code that looks for it must both go through them to agree on the place.
 */
#include "skills/procedural/names.hpp"

#include <algorithm>

#include "chat/text.hpp"
#include "skills/authoring.hpp"

namespace orvane::skills::procedural {

namespace fs = std::filesystem;

// Letters are lower-cased and a run of spaces, "-" and "_" becomes one "-": " My_Cool -- Skill! "
// gives "my-cool-skill".
Outcome<std::string> safe_folder(std::string_view name) {
  std::string_view trimmed = chat::trim(name);
  // Counts characters, not bytes, so a name in a multi-byte script has the same limit of 80.
  std::size_t length = chat::count_scalars(trimmed);
  if (length == 0 || length > 80) return failure("Skill 名称不能为空且不得超过 80 个字符。");
  std::string out;
  for (char c : trimmed) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((c == ' ' || c == '-' || c == '_') && !out.empty() && out.back() != '-') {
      out += '-';
    }
    // Everything else, every byte of a non-ASCII character included, is dropped.
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  // Happens when no ASCII letter or digit is left, as with a name written wholly in Chinese.
  if (out.empty()) return failure("Skill 名称无法生成安全目录名。");
  return out;
}

// A name is accepted when one of the two folder rules leaves it unchanged. safe_folder turns
// "My-Skill" into "my-skill", so that name passes only if the first rule keeps it. A name that
// safe_folder refuses gives its error instead of false.
Outcome<bool> accepted_folder_name(std::string_view name) {
  if (sanitize_skill_folder_name(name) == name) return true;
  auto safe = safe_folder(name);
  if (!safe) return std::unexpected(std::move(safe.error()));
  return *safe == name;
}

Outcome<fs::path> safe_file_path(std::string_view path) {
  if (chat::trim(path).empty() || path.starts_with('/')) return failure("Skill 文件路径必须是相对路径。");
  std::vector<std::string_view> parts;
  for (std::string_view rest = path; !rest.empty();) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    // Such parts are refused, not resolved, so "scripts/../x" fails although its first part is
    // allowed.
    if (part == "." || part == "..") return failure("Skill 文件路径包含不安全的路径片段。");
    // Empty parts are skipped, so "references//a.md" is judged as "references" and "a.md".
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // "SKILL.md" is allowed only as the whole path; "SKILL.md/x" falls under the folder rule and
  // fails.
  bool skill_md = parts.size() == 1 && parts[0] == "SKILL.md";
  if (!skill_md && (parts.empty() || (parts[0] != "references" && parts[0] != "templates" && parts[0] != "scripts")))
    return failure("Skill 支持文件只能位于 references/、templates/ 或 scripts/。");
  return fs::path(path);
}

// On Linux a backslash is an ordinary character in a file name, so the change has to be made by
// hand.
std::string file_key(std::string_view path) {
  std::string key(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  return key;
}

fs::path audit_path(const fs::path& review_dir, std::string_view candidate_id, std::string_view event) {
  return review_dir / "audit" / (std::string(candidate_id) + "-" + std::string(event) + ".json");
}

// Named after the folder, not the candidate, so a folder has one tombstone at most.
fs::path tombstone_path(const fs::path& review_dir, std::string_view folder) {
  return review_dir / "tombstones" / (std::string(folder) + ".json");
}

fs::path candidate_path(const fs::path& review_dir, std::string_view id) {
  return review_dir / "candidates" / (std::string(id) + ".json");
}

fs::path approval_transaction_path(const fs::path& review_dir, std::string_view id) {
  return review_dir / "transactions" / (std::string(id) + ".json");
}

// Shares the folder with approvals; the extension keeps the two apart, and for_each_json_file
// passes over it.
fs::path revert_transaction_path(const fs::path& review_dir, std::string_view id) {
  return review_dir / "transactions" / (std::string(id) + ".revert");
}

fs::path rollback_point(const fs::path& review_dir, std::string_view id) {
  return review_dir / "rollbacks" / std::string(id) / "skill";
}

fs::path set_aside_folder(const fs::path& review_dir, std::string_view id) {
  return review_dir / "rollbacks" / std::string(id) / "reverted-approved-skill";
}

// Lies inside the managed folder because a rename cannot cross file systems.
fs::path staging_folder(const fs::path& managed_dir, std::string_view id) {
  return managed_dir / (".skill-approval-" + std::string(id));
}

}  // namespace orvane::skills::procedural

/*
 * Writes the visible skills out as a "skills" folder and reads such a folder back in as candidates
 * for review. Export fills a staging folder beside the target and makes it visible with one
 * rename, so a reader finds either the whole tree or none of it. Import checks all sub-folders and
 * takes their files into memory before it stores the first candidate, so one bad folder refuses
 * the tree with nothing stored. Storing runs under a lease derived from the skill's name and
 * content, which lets an import be repeated without filing the same skill twice.
 */
#include "skills/procedural/skills_tree.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "skills/procedural/candidates.hpp"
#include "skills/procedural/files.hpp"
#include "skills/procedural/lease.hpp"
#include "skills/procedural/names.hpp"
#include "skills/procedural/proposal.hpp"
#include "skills/procedural/revision.hpp"
#include "skills/procedural/snapshot.hpp"
#include "util/system_error.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace orvane::skills::procedural {

namespace fs = std::filesystem;

namespace {

// Serves both as the source recorded in the candidate and as the actor of its audit event.
constexpr std::string_view kImportActor = "user_import";

// A sub-folder that has passed the checks. `name` is the folder's name, not the one in SKILL.md,
// and `files` is what was read during the check, so later changes on disk do not reach the
// candidate.
struct ImportedSkill {
  std::string name;
  FileMap files;
};

std::string already_there(const std::string& name) { return "导入 Skill 已存在，拒绝覆盖：" + name; }

// The sub-folders of "skills", sorted by name; anything else in it refuses
// the whole tree.
Outcome<std::vector<fs::path>> sub_folders(const fs::path& tree) {
  std::error_code ec;
  fs::directory_iterator it(tree, ec);
  if (ec) return failure("读取 Hermes skills 失败: ", ec);
  std::vector<fs::path> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return failure("读取 Hermes Skill 失败: ", ec);
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0)
      return failure("读取 Hermes Skill 属性失败: ", util::last_system_error());
    // As lstat does not follow links, a link to a folder is refused here just like a plain file.
    if (!S_ISDIR(info.st_mode)) return failure("Hermes skills 目录只能包含真实 Skill 子目录。");
    out.push_back(it->path());
  }
  // After a failed increment the iterator equals the end, so the loop is left without its own
  // check being reached.
  if (ec) return failure("读取 Hermes Skill 失败: ", ec);
  // Sorts by the bytes of the name, so candidates are filed in the same order whatever order the
  // file system lists them in.
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  return out;
}

// Runs the tests on the name before reading the folder's content. The name must be UTF-8 first, as
// it goes into messages and later into the candidate's record.
Outcome<ImportedSkill> check_sub_folder(const SkillToolContext& context, const fs::path& folder) {
  std::string name = folder.filename().native();
  if (!util::is_valid_utf8(name)) return failure("Hermes Skill 目录名必须是 UTF-8。");
  auto accepted = accepted_folder_name(name);
  if (!accepted) return std::unexpected(std::move(accepted.error()));
  if (!*accepted) return failure("Hermes Skill 目录名不安全：" + name);
  if (exists_at(context.managed_skills_dir / name)) return failure(already_there(name));
  auto unmanaged = contains_unmanaged_files(folder);
  if (!unmanaged) return std::unexpected(std::move(unmanaged.error()));
  // One file outside the managed set refuses the whole skill, not just that file.
  if (*unmanaged)
    return failure("Hermes Skill " + name + " 含托管范围外文件；只允许 SKILL.md、references/、templates/、scripts/。");
  auto files = snapshot_dir(folder);
  if (!files) return std::unexpected(std::move(files.error()));
  if (!all_passed(validate_snapshot(*files))) return failure("Hermes Skill 未通过结构校验：" + name);
  return ImportedSkill{std::move(name), std::move(*files)};
}

// Relies on the files having passed validate_snapshot: `at` throws when SKILL.md is absent.
SkillCandidate new_import_candidate(const ImportedSkill& skill, std::string key) {
  SkillCandidate c;
  c.id = util::new_uuid_v4();
  c.idempotency_key = std::move(key);
  c.status = SkillCandidateStatus::Pending;
  c.operation = SkillCandidateOperation::Create;
  c.skill_folder = skill.name;
  c.skill_name = parse_header(skill.files.at("SKILL.md"), skill.name).name;
  c.origin = SkillOrigin::ExternalInstalled;
  // Recovery compares this with the skill folder's revision to tell whether an interrupted
  // approval had taken effect.
  c.proposed_revision = revision(skill.files);
  // Compared with an empty map, so each file appears as an addition whose diff starts from
  // /dev/null.
  c.changes = changes_between({}, skill.files);
  c.diff = joined_diff(c.changes);
  c.source = {std::string(kImportActor), std::nullopt, std::nullopt,
              "Imported from a user-selected Hermes skills directory"};
  c.validation_evidence = validate_snapshot(skill.files);
  c.rollback_point = "skill://rollback/" + c.id;
  c.created_at_ms = now_ms();
  return c;
}

// The oldest candidate that `match` accepts.
template <typename Match>
Outcome<std::optional<SkillCandidate>> oldest(const fs::path& review_dir, Match match) {
  // The search takes the first match, so it finds the oldest only as long as read_candidates lists
  // older candidates first.
  auto candidates = read_candidates(review_dir);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  auto found = std::find_if(candidates->begin(), candidates->end(), match);
  if (found == candidates->end()) return std::nullopt;
  return std::move(*found);
}

Outcome<SkillCandidate> import_one(const SkillToolContext& context, const ImportedSkill& skill) {
  // The key holds the content's revision: importing the same files again gives the same key, and
  // an edited skill gets a new one.
  std::string key = "hermes-import-" + skill.name + "-" + revision(skill.files);
  // Held until the function returns, over both the search and the store. Otherwise two imports of
  // the same skill could each find nothing and each file a candidate. Hashing gives the lease a
  // name of fixed length whatever the skill is called.
  auto lease = acquire_lease(context.review_dir, "idempotency-" + hash_text(key));
  if (!lease) return std::unexpected(std::move(lease.error()));

  auto keyed = oldest(context.review_dir, [&](const SkillCandidate& c) { return c.idempotency_key == key; });
  if (!keyed) return std::unexpected(std::move(keyed.error()));
  // Matches whatever the status, so a skill that was rejected before is returned as it is and not
  // proposed anew. The event is issued again in case the earlier import stopped after storing the
  // candidate but before its audit.
  if (*keyed) {
    if (auto audited = audit_candidate(context.review_dir, **keyed, "proposal", kImportActor); !audited)
      return std::unexpected(std::move(audited.error()));
    return std::move(**keyed);
  }
  // Asked again because the folder may have appeared since check_sub_folder looked.
  if (exists_at(context.managed_skills_dir / skill.name)) return failure(already_there(skill.name));
  auto pending = oldest(context.review_dir, [&](const SkillCandidate& c) {
    return c.status == SkillCandidateStatus::Pending && c.skill_folder == skill.name;
  });
  if (!pending) return std::unexpected(std::move(pending.error()));
  // An undecided candidate for the same folder is returned in place of a second one, even if it
  // holds other content than the imported tree.
  if (*pending) return std::move(**pending);

  if (!all_passed(validate_snapshot(skill.files))) return failure("Hermes Skill 未通过结构校验：" + skill.name);
  SkillCandidate candidate = new_import_candidate(skill, std::move(key));
  // Stored before it is audited: a stop in between leaves a candidate whose event can still be
  // added, by a repeated import or by recovery, and no event without a candidate.
  if (auto stored = persist_candidate(context.review_dir, candidate); !stored)
    return std::unexpected(std::move(stored.error()));
  if (auto audited = audit_candidate(context.review_dir, candidate, "proposal", kImportActor); !audited)
    return std::unexpected(std::move(audited.error()));
  return candidate;
}

}  // namespace

// Only looks and reserves nothing. A "skills" folder that appears afterwards is caught by the
// rename at the end of the export.
Outcome<void> check_skills_export_target(const fs::path& export_dir) {
  if (exists_at(export_dir / "skills")) return failure("Hermes 导出目标已包含 skills 目录；拒绝覆盖。");
  return {};
}

Outcome<std::size_t> export_skills_tree(const SkillToolContext& context, const fs::path& export_dir) {
  if (auto free = check_skills_export_target(export_dir); !free) return std::unexpected(std::move(free.error()));
  std::error_code ec;
  fs::create_directories(export_dir, ec);
  if (ec) return failure("创建 Hermes 导出目录失败: ", ec);
  // Lies inside the export folder so that the final rename stays within one directory, and the
  // UUID keeps two exports from sharing a staging folder.
  fs::path staging = export_dir / (".skills-export-" + util::new_uuid_v4());
  fs::create_directory(staging, ec);
  if (ec) return failure("创建 Skills 导出 staging 失败: ", ec);

  // Wrapped in a lambda so that each early return inside it still reaches the clean-up below.
  auto exported = [&]() -> Outcome<std::size_t> {
    auto dirs = discover_dirs(context.skill_roots);
    if (!dirs) return std::unexpected(std::move(dirs.error()));
    for (const auto& dir : *dirs) {
      std::string name = folder_name(dir.path);
      if (name.empty()) return failure("Skill 目录名必须是 UTF-8。");
      auto accepted = accepted_folder_name(name);
      if (!accepted) return std::unexpected(std::move(accepted.error()));
      // One unacceptable name fails the whole export, so no skill is left out silently.
      if (!*accepted) return failure("Skill 目录名不符合 Hermes 安全格式：" + name);
      if (auto written = write_snapshot(staging / name, dir.files); !written)
        return std::unexpected(std::move(written.error()));
    }
    // Does not replace an existing folder and yields a true value on failure. With no skills
    // found, an empty "skills" folder is still put in place and the count is 0.
    if (auto moved = rename_noreplace(staging, export_dir / "skills")) return failure("激活 Skills 导出目录失败: ", moved);
    return dirs->size();
  }();
  // The outcome of this removal is ignored, so the caller sees the error that stopped the export.
  if (!exported) fs::remove_all(staging, ec);
  return exported;
}

Outcome<std::vector<SkillCandidate>> import_skills_tree(const SkillToolContext& context, const fs::path& import_dir) {
  fs::path tree = import_dir / "skills";
  // An import folder without "skills" is not an error; it simply yields no candidates.
  if (!is_folder(tree)) return std::vector<SkillCandidate>{};
  auto folders = sub_folders(tree);
  if (!folders) return std::unexpected(std::move(folders.error()));
  std::vector<ImportedSkill> skills;
  for (const auto& folder : *folders) {
    auto skill = check_sub_folder(context, folder);
    if (!skill) return std::unexpected(std::move(skill.error()));
    skills.push_back(std::move(*skill));
  }
  std::vector<SkillCandidate> out;
  // Starts only once each folder has been checked. If storing fails part way, the candidates
  // already filed remain, and a repeated import finds them by their keys.
  for (const auto& skill : skills) {
    auto candidate = import_one(context, skill);
    if (!candidate) return std::unexpected(std::move(candidate.error()));
    out.push_back(std::move(*candidate));
  }
  return out;
}

}  // namespace orvane::skills::procedural

/*
 * Collects the skills and review records of a profile into one bundle, converts the bundle to and
 * from JSON, and writes it back. A restore runs check_bundle first and then writes tombstones,
 * skills, candidates with their rollback copies, and audit events, in that order. The order
 * matters because the merged tombstones decide which skills and candidates are left out. A failure
 * midway undoes nothing already written, but a repeated restore passes over what it finds in place
 * and carries on.
 */
#include "skills/procedural/backup.hpp"

#include <map>

#include "logging/logger.hpp"
#include "skills/procedural/candidates.hpp"
#include "skills/procedural/decisions.hpp"
#include "skills/procedural/files.hpp"
#include "skills/procedural/managed_view.hpp"
#include "skills/procedural/metadata.hpp"
#include "skills/procedural/names.hpp"
#include "skills/procedural/revision.hpp"
#include "skills/procedural/snapshot.hpp"
#include "util/json_reader.hpp"
#include "util/uuid.hpp"

namespace orvane::skills::procedural {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using util::FieldReader;

namespace {

constexpr std::string_view kBackupLogTarget = "orvane::skills";

// Turns a required array member into a vector through the given element reader. The first element
// that fails ends the read with its error, so a caller never gets a partial list.
template <typename T>
Result<std::vector<T>> read_list(const FieldReader& reader, std::string_view key, Result<T> (*read_one)(const json&)) {
  auto value = reader.required<json>(key);
  if (!value) return fail(value.error());
  // The value is known not to be an array, so this read is made only for its error text; it relies
  // on read_as failing here, and the string element type has no other meaning.
  if (!value->is_array()) return fail(util::read_as<std::vector<std::string>>(*value).error());
  std::vector<T> out;
  for (const auto& item : *value) {
    auto one = read_one(item);
    if (!one) return fail(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

template <typename T>
ordered_json list_json(const std::vector<T>& items) {
  // Starting from array() makes an empty list encode as [] and not as null, which read_list would
  // refuse.
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

// Whether a folder's entry passes the checks of a restore.
bool restorable(const SkillTreeBackup& skill) {
  // The folder check can fail as well as say no, and both count as not restorable here;
  // check_bundle hands the failure's own message on instead.
  auto accepted = accepted_folder_name(skill.folder);
  return accepted && *accepted && all_passed(validate_snapshot(skill.files));
}

// The event name becomes part of the path built by audit_path, so only ASCII letters, digits and
// underscores pass: "approve" is accepted, while "" and "../x" are not.
bool event_name_is_safe(std::string_view event) {
  if (event.empty()) return false;
  for (char c : event)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// Covers the bundle's values from which the restore builds paths: folder names, file paths,
// candidate ids and event names. One bad entry refuses the whole bundle, and restore_skills_backup
// depends on this running before its first write.
Outcome<void> check_bundle(const SkillBackupBundle& bundle) {
  if (bundle.format_version != kSkillsBackupFormatVersion) return failure("不支持的 Skills 备份版本。");
  for (const auto& skill : bundle.active_skills) {
    auto accepted = accepted_folder_name(skill.folder);
    if (!accepted) return std::unexpected(std::move(accepted.error()));
    if (!*accepted || !all_passed(validate_snapshot(skill.files)))
      return failure("Skills 备份条目无效：" + skill.folder);
  }
  for (const auto& tombstone : bundle.tombstones) {
    auto accepted = accepted_folder_name(tombstone.folder);
    if (!accepted) return std::unexpected(std::move(accepted.error()));
    if (!*accepted || !util::is_uuid_v4(tombstone.candidate_id)) return failure("Skills 备份 tombstone 路径无效。");
  }
  const std::string unsafe_candidate = "Skills 备份候选包含不安全路径或 ID。";
  for (const auto& candidate : bundle.candidates) {
    if (!util::is_uuid_v4(candidate.id)) return failure(unsafe_candidate);
    auto accepted = accepted_folder_name(candidate.skill_folder);
    if (!accepted) return std::unexpected(std::move(accepted.error()));
    if (!*accepted) return failure(unsafe_candidate);
    for (const auto& change : candidate.changes)
      if (!safe_file_path(change.path)) return failure(unsafe_candidate);
    for (const auto& [path, text] : candidate.rollback_files)
      if (!safe_file_path(path)) return failure(unsafe_candidate);
  }
  for (const auto& event : bundle.audit_events)
    if (!util::is_uuid_v4(event.candidate_id) || !event_name_is_safe(event.event))
      return failure("Skills 备份审计事件包含不安全 ID。");
  return {};
}

// Whether a base root (every search folder but the managed one) holds the folder.
bool held_by_base_root(const SkillToolContext& context, const std::string& folder) {
  // skill_roots also lists the managed folder, which must not count as a base root. It is told
  // apart by comparing paths, so both context fields have to spell it the same way.
  for (const auto& root : context.skill_roots)
    if (root != context.managed_skills_dir && is_folder(root / folder)) return true;
  return false;
}

Outcome<void> restore_skill(const SkillToolContext& context, const SkillTreeBackup& skill) {
  // The skill is built in a sibling folder under a fresh name, so the last step is one rename
  // inside the managed folder and the skill appears there complete, with files and origin.
  fs::path staging = context.managed_skills_dir / (".skill-restore-" + util::new_uuid_v4());
  if (auto written = write_snapshot(staging, skill.files); !written) return written;
  if (auto marked = write_origin_metadata(staging, skill.origin); !marked) return marked;
  // rename_noreplace returns an error code, so a true value means that the move failed.
  if (auto moved = rename_noreplace(staging, context.managed_skills_dir / skill.folder))
    return failure("恢复 Active Skill 失败: ", moved);
  return {};
}

}  // namespace

ordered_json to_json(const SkillTreeBackup& skill) {
  // An object from the start, so a skill without files encodes as {} and not as null.
  ordered_json files = ordered_json::object();
  for (const auto& [path, text] : skill.files) files[path] = text;
  return ordered_json{{"folder", skill.folder}, {"origin", name_of(skill.origin)}, {"files", std::move(files)}};
}

ordered_json to_json(const SkillBackupBundle& bundle) {
  return ordered_json{{"formatVersion", bundle.format_version},
                      {"activeSkills", list_json(bundle.active_skills)},
                      {"candidates", list_json(bundle.candidates)},
                      {"auditEvents", list_json(bundle.audit_events)},
                      {"tombstones", list_json(bundle.tombstones)}};
}

Result<SkillTreeBackup> skill_tree_backup_from_json(const json& value) {
  auto reader = FieldReader::of(value, "struct SkillTreeBackup");
  if (!reader) return fail(reader.error());
  SkillTreeBackup out;
  auto folder = reader->required<std::string>("folder");
  if (!folder) return fail(folder.error());
  out.folder = std::move(*folder);
  auto origin = reader->required<json>("origin");
  if (!origin) return fail(origin.error());
  auto parsed_origin = origin_from_json(*origin);
  if (!parsed_origin) return fail(parsed_origin.error());
  out.origin = *parsed_origin;
  auto files = reader->required<std::map<std::string, std::string>>("files");
  if (!files) return fail(files.error());
  out.files = std::move(*files);
  return out;
}

// Reads the shape only: a format version of 2 parses here and is refused later by check_bundle.
// Members are read in a fixed order and the first failure is returned, which decides the message
// when several are wrong.
Result<SkillBackupBundle> skills_bundle_from_json(const json& value) {
  auto reader = FieldReader::of(value, "struct SkillBackupBundle");
  if (!reader) return fail(reader.error());
  SkillBackupBundle out;
  auto version = reader->required<std::uint32_t>("formatVersion");
  if (!version) return fail(version.error());
  out.format_version = *version;
  auto skills = read_list(*reader, "activeSkills", &skill_tree_backup_from_json);
  if (!skills) return fail(skills.error());
  out.active_skills = std::move(*skills);
  auto candidates = read_list(*reader, "candidates", &candidate_from_json);
  if (!candidates) return fail(candidates.error());
  out.candidates = std::move(*candidates);
  auto events = read_list(*reader, "auditEvents", &audit_event_from_json);
  if (!events) return fail(events.error());
  out.audit_events = std::move(*events);
  auto tombstones = read_list(*reader, "tombstones", &tombstone_from_json);
  if (!tombstones) return fail(tombstones.error());
  out.tombstones = std::move(*tombstones);
  return out;
}

Outcome<SkillBackupBundle> create_skills_backup(const SkillToolContext& context) {
  // Discovery passes over a base root's folder it cannot read (a link, a
  // file over a limit) with a warning; one of the managed folder fails.
  auto dirs = discover_visible(context);
  if (!dirs) return std::unexpected(std::move(dirs.error()));
  SkillBackupBundle bundle;
  for (auto& dir : *dirs) {
    // Decides how strict the loop is: a managed skill is never dropped silently, while a shared
    // one with a problem is logged and skipped.
    bool managed = dir.path.parent_path() == context.managed_skills_dir;
    // Braced initialisation evaluates from left to right, so metadata_for still sees dir.files
    // before the last element moves it away. Changing the member order of SkillTreeBackup would
    // touch this.
    SkillTreeBackup skill{folder_name(dir.path), metadata_for(dir.path, dir.files).origin, std::move(dir.files)};
    if (skill.folder.empty()) {
      if (managed) return failure("Skill 目录名必须是 UTF-8。");
      logging::warn(kBackupLogTarget, "备份跳过目录名非 UTF-8 的共享 Skill",
                    {{"path", dir.path.string()}});
      continue;
    }
    // check_bundle rejects a whole bundle for one bad entry, so a shared skill that would fail it
    // has to stay out here.
    if (!managed && !restorable(skill)) {
      logging::warn(kBackupLogTarget, "备份跳过无法恢复的共享 Skill",
                    {{"path", dir.path.string()}});
      continue;
    }
    bundle.active_skills.push_back(std::move(skill));
  }
  auto candidates = read_candidates(context.review_dir);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  bundle.candidates = std::move(*candidates);
  auto events = read_skill_audits(context.review_dir);
  if (!events) return std::unexpected(std::move(events.error()));
  bundle.audit_events = std::move(*events);
  auto tombstones = read_skill_tombstones(context.review_dir);
  if (!tombstones) return std::unexpected(std::move(tombstones.error()));
  bundle.tombstones = std::move(*tombstones);
  return bundle;
}

Outcome<std::size_t> restore_skills_backup(const SkillToolContext& context, const SkillBackupBundle& bundle) {
  if (auto checked = check_bundle(bundle); !checked) return std::unexpected(std::move(checked.error()));

  auto present = read_skill_tombstones(context.review_dir);
  if (!present) return std::unexpected(std::move(present.error()));
  std::map<std::string, SkillTombstone> tombstones;
  // try_emplace keeps the first entry for a folder, so the tombstones on disk go in before those
  // of the bundle. If the disk names candidate A for a folder and the bundle names B, A stays.
  for (auto& tombstone : *present) tombstones.try_emplace(tombstone.folder, std::move(tombstone));
  for (const auto& tombstone : bundle.tombstones) tombstones.try_emplace(tombstone.folder, tombstone);
  // Written before any skill, so the deletions are on disk even when a later step fails. An
  // existing tombstone is written back with its own content.
  for (const auto& [folder, tombstone] : tombstones)
    if (auto written = persist_skill_tombstone(context.review_dir, tombstone); !written)
      return std::unexpected(std::move(written.error()));

  std::size_t restored = 0;
  for (const auto& skill : bundle.active_skills) {
    if (tombstones.contains(skill.folder)) continue;
    std::error_code ec;
    // With an error code, exists does not throw and reports false when the lookup fails; the
    // rename in restore_skill, which does not replace, is then the remaining guard.
    if (fs::exists(context.managed_skills_dir / skill.folder, ec) || held_by_base_root(context, skill.folder))
      continue;
    if (auto written = restore_skill(context, skill); !written) return std::unexpected(std::move(written.error()));
    ++restored;
  }

  for (const auto& candidate : bundle.candidates) {
    auto tombstone = tombstones.find(candidate.skill_folder);
    // For a deleted folder only the candidate named by the tombstone comes back. If c1 deleted the
    // skill, c1 is restored and may later be reverted, while an older c2 for the same folder is
    // left out.
    if (tombstone != tombstones.end() && tombstone->second.candidate_id != candidate.id) continue;
    if (!exists_at(candidate_path(context.review_dir, candidate.id))) {
      if (auto written = persist_candidate(context.review_dir, candidate); !written)
        return std::unexpected(std::move(written.error()));
      ++restored;
    }
    // Looked at even when the candidate file was already there, so a repeated restore can fill in
    // a rollback copy that an earlier one did not reach. Without rollback files no folder is made,
    // and a revert then finds nothing to put back.
    fs::path rollback = rollback_point(context.review_dir, candidate.id);
    if (candidate.status == SkillCandidateStatus::Approved && !candidate.rollback_files.empty() &&
        !exists_at(rollback)) {
      if (auto written = write_snapshot(rollback, candidate.rollback_files); !written)
        return std::unexpected(std::move(written.error()));
      if (auto marked = write_origin_metadata(rollback, candidate.origin); !marked)
        return std::unexpected(std::move(marked.error()));
    }
  }

  // Events are not filtered by tombstones, so the history of a candidate skipped above is still
  // restored. They do not add to the returned count.
  for (const auto& event : bundle.audit_events) {
    fs::path path = audit_path(context.review_dir, event.candidate_id, event.event);
    if (exists_at(path)) continue;
    auto text = encode_record(to_json(event));
    if (!text) return failure("编码恢复 Skill 审计失败: " + text.error());
    if (auto written = atomic_write(path, *text); !written) return std::unexpected(std::move(written.error()));
  }
  return restored;
}

}  // namespace orvane::skills::procedural

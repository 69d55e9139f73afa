/*
 * Turns a change request into a pending candidate without writing to the skill itself. The current
 * files are loaded into a map, the operation is applied to a copy, and the two maps give the diff,
 * the evidence and the revisions. Nothing is persisted until all checks have passed; then the
 * candidate is written first and its audit event second. A lease on the idempotency key covers the
 * whole sequence, from the search for an earlier candidate to the last write.
 */
#include "skills/procedural/proposal.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "chat/text.hpp"
#include "skills/procedural/candidates.hpp"
#include "skills/procedural/files.hpp"
#include "skills/procedural/lease.hpp"
#include "skills/procedural/metadata.hpp"
#include "skills/procedural/names.hpp"
#include "skills/procedural/revision.hpp"
#include "skills/procedural/snapshot.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace orvane::skills::procedural {

namespace fs = std::filesystem;

namespace {

using Operation = SkillCandidateOperation;

// The skill as the proposal starts from it.
struct Current {
  std::string folder;
  FileMap files;
  // Absent for "create", which has nothing to start from, so a create request that carries an
  // expected revision is refused.
  std::optional<std::string> base_revision;
  SkillOrigin origin = SkillOrigin::AgentCreated;
};

// Compares whole path components, so "/a/skills-old" is not inside "/a/skills" although the text
// begins the same. The folder counts as lying inside itself.
bool lies_inside(const fs::path& path, const fs::path& folder) {
  auto [folder_end, path_end] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return folder_end == folder.end();
}

// Non-overlapping occurrences; the empty text matches at every character
// boundary.
std::size_t occurrences(std::string_view text, std::string_view needle) {
  // "ab" gives 3 and an empty text gives 1. A patch with an empty oldText therefore passes the
  // single-match check only on an empty file, where it inserts newText.
  if (needle.empty()) return chat::count_scalars(text) + 1;
  std::size_t count = 0;
  // The search resumes after the whole match: "aa" in "aaa" counts once, because the second search
  // starts at index 2.
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

// Checks the path as given, then returns its map key, so a file is looked up by one spelling
// whichever slash the request used.
Outcome<std::string> checked_key(std::string_view path) {
  auto checked = safe_file_path(path);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return file_key(path);
}

Outcome<Current> existing_skill(const SkillToolContext& context, const SkillManageRequest& request) {
  auto located = locate_skill(context, request.skill);
  if (!located) return std::unexpected(std::move(located.error()));
  std::string folder = located->path.filename().string();
  // The folder name is stored in the candidate record, and the JSON writer cannot encode text that
  // is not UTF-8.
  if (!util::is_valid_utf8(folder)) return failure("Skill 目录名无效。");
  SkillOrigin origin = metadata_for(located->path, located->files).origin;
  // Origin is tested before location, so a protected skill outside the managed folder gets the
  // advice to copy it, not the message about writable folders.
  if (origin == SkillOrigin::Official || origin == SkillOrigin::ExternalInstalled)
    return failure("官方或外部安装的 Skill 默认禁止 Agent 直接覆盖；请复制为用户 Skill 后再修改。");
  if (!lies_inside(located->path, context.managed_skills_dir)) return failure("该 Skill 不在 Agent 可提案的可写目录。");
  auto unmanaged = contains_unmanaged_files(located->path);
  if (!unmanaged) return std::unexpected(std::move(unmanaged.error()));
  if (*unmanaged)
    return failure("该 Skill 含有托管范围外的文件；请先将支持文件整理到 references/、templates/ 或 scripts/。");
  // Computed before the next line moves the files away.
  std::string base = revision(located->files);
  return Current{std::move(folder), std::move(located->files), std::move(base), origin};
}

// The proposed files of every operation but "delete".
Outcome<FileMap> apply(const SkillManageRequest& request, FileMap files) {
  // Patch, edit and write_file act on SKILL.md when no path is given; remove_file insists on an
  // explicit one. `files` is the caller's copy, so the original map stays intact for the diff and
  // the rollback.
  std::string path = request.path.value_or("SKILL.md");
  switch (request.operation) {
    case Operation::Create:
      files["SKILL.md"] = skill_md(request.name.value_or(request.skill), request.description.value_or(""),
                                   request.content);
      return files;
    case Operation::Patch: {
      auto key = checked_key(path);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!request.old_text) return failure("patch 需要 oldText。");
      if (!request.new_text) return failure("patch 需要 newText。");
      auto file = files.find(*key);
      if (file == files.end()) return failure("Skill 文件不存在：" + *key);
      std::size_t count = occurrences(file->second, *request.old_text);
      // Exactly one match makes the place of the replacement unambiguous. Zero and two or more are
      // both refused, with the count in the message.
      if (count != 1) return failure("oldText 必须且只能匹配一次，当前匹配 " + std::to_string(count) + " 次。");
      file->second.replace(file->second.find(*request.old_text), request.old_text->size(), *request.new_text);
      return files;
    }
    case Operation::Edit:
    case Operation::WriteFile: {
      auto key = checked_key(path);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!request.content) return failure("edit/write_file 需要 content。");
      // This is the only difference between the two operations: edit needs the file to exist,
      // while write_file creates or overwrites it.
      if (request.operation == Operation::Edit && !files.contains(*key))
        return failure("edit 只能编辑已有文件：" + *key);
      files[*key] = *request.content;
      return files;
    }
    case Operation::RemoveFile: {
      if (!request.path) return failure("remove_file 需要 path。");
      auto key = checked_key(*request.path);
      if (!key) return std::unexpected(std::move(key.error()));
      if (*key == "SKILL.md") return failure("不能用 remove_file 删除 SKILL.md；请使用 delete 删除整个 Skill。");
      if (files.erase(*key) == 0) return failure("Skill 文件不存在：" + *key);
      return files;
    }
    // The caller handles delete itself and does not call this function for it; the empty map
    // stands for no files left.
    case Operation::Delete:
      break;
  }
  return FileMap{};
}

// The proposed header comes first, so a renamed skill is listed under its new name. A delete
// proposes no files and takes the name from the current SKILL.md; without either file the folder
// name is used.
std::string display_name(const FileMap& proposed, const FileMap& current, const std::string& folder) {
  for (const FileMap* files : {&proposed, &current})
    if (auto skill = files->find("SKILL.md"); skill != files->end()) return parse_header(skill->second, folder).name;
  return folder;
}

}  // namespace

// Walks the tree with an explicit stack, keeping beside each folder its path relative to the skill
// root, since the layout check judges that whole relative path. Folders are only descended into,
// so an empty folder with an unexpected name does not count as unmanaged.
Outcome<bool> contains_unmanaged_files(const fs::path& folder) {
  struct stat st {};
  // A folder that cannot be examined, for instance because it does not exist, is reported as
  // holding nothing unmanaged.
  if (::stat(folder.c_str(), &st) != 0) return false;
  std::vector<std::pair<fs::path, std::string>> pending{{folder, ""}};
  while (!pending.empty()) {
    auto [dir, relative] = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return failure("读取 Skill 目录失败: ", ec);
    for (; it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      std::string child = relative.empty() ? name : relative + "/" + name;
      auto status = it->symlink_status(ec);
      if (ec) return failure("读取 Skill 文件属性失败: ", ec);
      // The status is that of the link, not of its target, so a link to a folder ends the walk
      // here and is not followed out of the skill or round a loop.
      if (fs::is_symlink(status)) return true;
      if (fs::is_directory(status)) {
        pending.emplace_back(it->path(), std::move(child));
        continue;
      }
      if (!util::is_valid_utf8(child)) return failure("Skill 路径必须是 UTF-8。");
      // Matches the sidecar at the root only; "scripts/.orvane-skill.json" goes on to the path
      // check like any other file.
      if (child == ".orvane-skill.json") continue;
      if (!safe_file_path(child)) return true;
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops normally and
    // the error shows only here.
    if (ec) return failure("读取 Skill 条目失败: ", ec);
  }
  return false;
}

Outcome<SkillCandidate> propose_skill_change(const SkillToolContext& context, const SkillManageRequest& request) {
  const std::string& key = request.idempotency_key;
  // The limit counts characters, not bytes: 160 Chinese characters pass at 480 bytes. Trimming
  // serves only the blank test; the key is stored and compared with its spaces.
  if (chat::trim(key).empty() || chat::count_scalars(key) > 160)
    return failure("idempotencyKey 不能为空且不得超过 160 个字符。");
  if (chat::trim(request.reason).empty()) return failure("Skill 候选必须说明变更原因。");
  // Held across both the search and the write, so that two calls with one key do not both find no
  // candidate and write two.
  auto lease = acquire_lease(context.review_dir, "idempotency-" + hash_text(key));
  if (!lease) return std::unexpected(std::move(lease.error()));

  auto known = read_candidates(context.review_dir);
  if (!known) return std::unexpected(std::move(known.error()));
  for (auto& candidate : *known) {
    // Only the key is compared. A later request with the same key but other content gets the first
    // candidate, whatever its status.
    if (candidate.idempotency_key != key) continue;
    // Recording the event again completes a proposal whose earlier run wrote the candidate but
    // failed before its audit event.
    if (auto audited = audit_candidate(context.review_dir, candidate, "proposal", "agent"); !audited)
      return std::unexpected(std::move(audited.error()));
    return std::move(candidate);
  }

  Current current;
  if (request.operation == Operation::Create) {
    auto folder = safe_folder(request.skill);
    if (!folder) return std::unexpected(std::move(folder.error()));
    if (exists_at(context.managed_skills_dir / *folder)) return failure("Skill 已存在：" + *folder);
    // The lease covers one key only, so proposals under other keys may have been written since the
    // first read. A pending candidate for the same folder is returned as it is, under its own key.
    auto again = read_candidates(context.review_dir);
    if (!again) return std::unexpected(std::move(again.error()));
    for (auto& candidate : *again)
      if (candidate.status == SkillCandidateStatus::Pending && candidate.skill_folder == *folder)
        return std::move(candidate);
    current.folder = std::move(*folder);
  } else {
    auto existing = existing_skill(context, request);
    if (!existing) return std::unexpected(std::move(existing.error()));
    current = std::move(*existing);
  }

  if (request.expected_revision && (!current.base_revision || *request.expected_revision != *current.base_revision))
    return failure("Skill revision 已变化，请重新读取后再生成候选。");

  FileMap proposed;
  std::vector<SkillValidationEvidence> evidence;
  if (request.operation == Operation::Delete) {
    // There is no resulting snapshot to validate, so a fixed entry serves as evidence. `proposed`
    // stays empty, which also leaves the proposed revision absent.
    evidence.push_back({"delete_scope", true, "删除范围仅包含所选 Skill 目录"});
  } else {
    auto applied = apply(request, current.files);
    if (!applied) return std::unexpected(std::move(applied.error()));
    proposed = std::move(*applied);
    evidence = validate_snapshot(proposed);
    if (!all_passed(evidence)) return failure("Skill 候选未通过本地结构校验。");
  }

  auto changes = changes_between(current.files, proposed);
  // An edit that writes back the same text ends here, before an id is made or anything is stored.
  if (changes.empty()) return failure("Skill 候选没有产生任何变更。");

  SkillCandidate candidate;
  candidate.id = util::new_uuid_v4();
  candidate.idempotency_key = key;
  candidate.status = SkillCandidateStatus::Pending;
  candidate.operation = request.operation;
  candidate.skill_name = display_name(proposed, current.files, current.folder);
  candidate.skill_folder = current.folder;
  candidate.origin = current.origin;
  candidate.base_revision = current.base_revision;
  if (!proposed.empty()) candidate.proposed_revision = revision(proposed);
  candidate.diff = joined_diff(changes);
  candidate.changes = std::move(changes);
  candidate.source = {"agent", request.session_id, request.message_id, request.reason};
  candidate.validation_evidence = std::move(evidence);
  candidate.rollback_point = "skill://rollback/" + candidate.id;
  // Moved only now, because the diff and the display name above still read these files.
  candidate.rollback_files = std::move(current.files);
  candidate.created_at_ms = now_ms();

  // The candidate goes first: if the audit event then fails, a retry with the same key finds the
  // candidate and records the event.
  if (auto persisted = persist_candidate(context.review_dir, candidate); !persisted)
    return std::unexpected(std::move(persisted.error()));
  if (auto audited = audit_candidate(context.review_dir, candidate, "proposal", "agent"); !audited)
    return std::unexpected(std::move(audited.error()));
  return candidate;
}

Outcome<std::vector<SkillCandidate>> list_skill_candidates(const SkillToolContext& context,
                                                           std::optional<SkillCandidateStatus> status) {
  auto all = read_candidates(context.review_dir);
  // Covers two cases at once: a read error is passed on, and without a status filter the whole
  // list is returned.
  if (!all || !status) return all;
  std::erase_if(*all, [&](const SkillCandidate& c) { return c.status != *status; });
  return all;
}

}  // namespace orvane::skills::procedural

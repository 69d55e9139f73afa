/*
 * Stores and loads review records, one file each, at paths derived from the candidate id and, for
 * audit events, the event name. Writes encode the record and go through atomic_write, while folder
 * reads share read_record_folder and differ in their messages and parser.
 */
#include "skills/procedural/candidates.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "skills/procedural/files.hpp"
#include "skills/procedural/names.hpp"
#include "skills/procedural/revision.hpp"
#include "util/uuid.hpp"

namespace orvane::skills::procedural {

namespace fs = std::filesystem;

namespace {

// Shared by the single read and the folder read, so a broken candidate file gives the same message
// prefix either way.
constexpr std::string_view kParseCandidate = "解析 Skill 候选失败: ";

Outcome<SkillCandidate> parse_candidate(std::string_view text) {
  auto candidate = decode_record(text, candidate_from_json);
  if (!candidate) return failure(std::string(kParseCandidate) + candidate.error());
  return candidate;
}

}  // namespace

Outcome<SkillCandidate> load_candidate(const fs::path& review_dir, std::string_view id) {
  if (!util::is_uuid_v4(id)) return failure("Skill candidate ID 无效。");
  auto text = read_file(candidate_path(review_dir, id));
  if (!text) return failure("读取 Skill 候选失败: ", text.error());
  return parse_candidate(*text);
}

Outcome<std::vector<SkillCandidate>> read_candidates(const fs::path& review_dir) {
  auto out = read_record_folder(review_dir / "candidates", "读取候选目录失败: ", "读取 Skill 候选失败: ",
                                kParseCandidate, candidate_from_json);
  if (!out) return out;
  std::stable_sort(out->begin(), out->end(), [](const SkillCandidate& a, const SkillCandidate& b) {
    return a.created_at_ms < b.created_at_ms;
  });
  return out;
}

// Does not look for an existing file: record_decision calls this again to store a new status under
// the same id. A caller that must not replace a candidate, such as the restore, checks first.
Outcome<void> persist_candidate(const fs::path& review_dir, const SkillCandidate& candidate) {
  auto text = encode_record(to_json(candidate));
  if (!text) return failure("编码 Skill 候选失败: " + text.error());
  return atomic_write(candidate_path(review_dir, candidate.id), *text);
}

Outcome<void> audit_candidate(const fs::path& review_dir, const SkillCandidate& candidate, std::string_view event,
                              std::string_view actor) {
  // The path depends on the candidate and the event name and not on the new record's id. A
  // repeated "approve" therefore finds the first file and succeeds, leaving its time and actor as
  // they were.
  fs::path path = audit_path(review_dir, candidate.id, event);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return {};
  // Filled by position, with the status the candidate has at this moment, so record_decision must
  // set the new status before it calls.
  SkillAuditEvent record{util::new_uuid_v4(),
                         candidate.id,
                         std::string(event),
                         candidate.skill_folder,
                         candidate.operation,
                         candidate.status,
                         candidate.origin,
                         std::string(actor),
                         candidate.source.session_id,
                         candidate.source.message_id,
                         candidate.base_revision,
                         candidate.proposed_revision,
                         now_ms()};
  auto text = encode_record(to_json(record));
  if (!text) return failure("编码 Skill 审计事件失败: " + text.error());
  return atomic_write(path, *text);
}

Outcome<std::vector<SkillAuditEvent>> read_skill_audits(const fs::path& review_dir) {
  return read_record_folder(review_dir / "audit", "读取 Skill 审计目录失败: ", "读取 Skill 审计失败: ",
                            "解析 Skill 审计失败: ", audit_event_from_json);
}

}  // namespace orvane::skills::procedural

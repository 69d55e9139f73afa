// The user's decisions on a candidate: approve, reject, revert. Each holds
// the candidate's lease for its whole run; approve and revert also hold the
// lease of the skill folder, so two decisions on one skill never interleave.
//
// An approval is made crash-safe by its transaction file ("transactions/
// <id>.json", written before the first change and removed after the last),
// the rollback point that keeps the replaced folder, and the staging folder
// that becomes the skill folder by one rename. A revert marks itself the
// same way ("transactions/<id>.revert") while it moves folders. Recovery
// settles what a stop leaves behind.
#pragma once

#include <filesystem>
#include <string_view>

#include "skills/procedural/context.hpp"
#include "skills/procedural/records.hpp"

namespace orvane::skills::procedural {

Outcome<SkillCandidate> approve_skill_candidate(const SkillToolContext& context, std::string_view candidate_id);
Outcome<SkillCandidate> reject_skill_candidate(const SkillToolContext& context, std::string_view candidate_id);
Outcome<SkillCandidate> revert_skill_candidate(const SkillToolContext& context, std::string_view candidate_id);

Outcome<void> begin_approval_transaction(const std::filesystem::path& review_dir, std::string_view candidate_id);
Outcome<void> persist_skill_tombstone(const std::filesystem::path& review_dir, const SkillTombstone& tombstone);

// Steps shared with recovery.

// The lease that keeps decisions on one skill folder apart.
std::string folder_lease_id(std::string_view skill_folder);

// The tombstone that an approved "delete" of the candidate leaves.
Outcome<void> write_delete_tombstone(const std::filesystem::path& review_dir, const SkillCandidate& candidate);

// Stores the new status with the decision time and writes its event.
Outcome<void> record_decision(const std::filesystem::path& review_dir, SkillCandidate& candidate,
                              SkillCandidateStatus status, std::string_view event, std::string_view actor);

// Removes the folder's tombstone when it is this candidate's.
Outcome<void> remove_own_tombstone(const std::filesystem::path& review_dir, const SkillCandidate& candidate);

}  // namespace orvane::skills::procedural

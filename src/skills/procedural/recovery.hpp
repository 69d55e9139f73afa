// Recovery of a profile's review folder, run before every agent proposal: it
// settles interrupted atomic writes, removes stale leases, finishes or
// abandons interrupted approvals and reverts, and writes missing audit
// events. It settles a transaction only while it holds the candidate's and
// the skill folder's leases, so it never touches a decision that is running.
#pragma once

#include <filesystem>

#include "skills/procedural/context.hpp"
#include "skills/procedural/records.hpp"

namespace orvane::skills::procedural {

// The events the candidate's status implies, by "recovery", where missing.
Outcome<void> backfill_candidate_audits(const std::filesystem::path& review_dir, const SkillCandidate& candidate);

// The first failure ends the recovery; what was settled stays settled.
Outcome<void> recover_skill_review_state(const SkillToolContext& context);

}  // namespace orvane::skills::procedural

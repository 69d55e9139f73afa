// The candidate and audit files of a review folder: one candidate per file
// in "candidates", one audit event per candidate and event name in "audit",
// each written once and never changed.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "skills/procedural/context.hpp"
#include "skills/procedural/records.hpp"

namespace orvane::skills::procedural {

// The id must be a UUID before any file is opened.
Outcome<SkillCandidate> load_candidate(const std::filesystem::path& review_dir, std::string_view id);

// Oldest first (stable, so equal times keep the listing order).
Outcome<std::vector<SkillCandidate>> read_candidates(const std::filesystem::path& review_dir);

Outcome<void> persist_candidate(const std::filesystem::path& review_dir, const SkillCandidate& candidate);

// Writes the event only when no file is at its path yet.
Outcome<void> audit_candidate(const std::filesystem::path& review_dir, const SkillCandidate& candidate,
                              std::string_view event, std::string_view actor);

// In listing order.
Outcome<std::vector<SkillAuditEvent>> read_skill_audits(const std::filesystem::path& review_dir);

}  // namespace orvane::skills::procedural

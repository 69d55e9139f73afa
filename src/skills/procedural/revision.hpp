// Pure functions over file maps and texts that the whole review workflow
// shares: revisions, text hashes, whole-file diffs, local validation, the
// category of a skill, the composition of a new "SKILL.md" and the clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skills/procedural/context.hpp"
#include "skills/procedural/records.hpp"

namespace orvane::skills::procedural {

// SHA-256 over key, 0x00, text, 0xFF of every entry in key order, as 64
// lower-case hex digits.
std::string revision(const FileMap& files);
std::string hash_text(std::string_view text);

// One change per key whose text differs, in key order; each diff replaces the
// whole old text by the whole new one in one hunk.
std::vector<SkillFileChange> changes_between(const FileMap& before, const FileMap& after);

// The diffs of `changes` joined with one line feed.
std::string joined_diff(const std::vector<SkillFileChange>& changes);

std::vector<SkillValidationEvidence> validate_snapshot(const FileMap& files);
bool all_passed(const std::vector<SkillValidationEvidence>& evidence);

std::string classify(std::string_view name, std::string_view description, const FileMap& files);

std::string skill_md(std::string_view name, std::string_view description, const std::optional<std::string>& content);

// Milliseconds since the Unix epoch: 0 before it, saturated at the largest
// signed 64-bit value.
std::int64_t ms_since_epoch(std::chrono::system_clock::time_point time);
std::int64_t now_ms();

}  // namespace orvane::skills::procedural

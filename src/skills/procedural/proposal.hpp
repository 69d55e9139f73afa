// Proposals: the only way the agent changes a managed skill. A proposal
// writes a pending candidate holding the whole change and its "proposal"
// audit event; it is idempotent per key (the first candidate with the key is
// the answer for every later proposal with that key).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "contracts/error.hpp"
#include "skills/procedural/context.hpp"
#include "skills/procedural/records.hpp"

namespace orvane::skills::procedural {

struct SkillManageRequest {
  SkillCandidateOperation operation = SkillCandidateOperation::Create;
  std::string skill;  // folder or name; for "create" the wanted name
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> path;
  std::optional<std::string> content;
  std::optional<std::string> old_text;
  std::optional<std::string> new_text;
  std::string idempotency_key;
  std::optional<std::string> expected_revision;
  std::optional<std::string> session_id;
  std::optional<std::string> message_id;
  std::string reason;

  // An object (unknown keys skipped, null optional fields absent) or an array
  // of all thirteen values in field order.
  static Result<SkillManageRequest> read(const nlohmann::json& value);
};

// Whether the folder holds a link or a file outside "SKILL.md", the sidecar
// and the support folders.
Outcome<bool> contains_unmanaged_files(const std::filesystem::path& folder);

Outcome<SkillCandidate> propose_skill_change(const SkillToolContext& context, const SkillManageRequest& request);

Outcome<std::vector<SkillCandidate>> list_skill_candidates(const SkillToolContext& context,
                                                           std::optional<SkillCandidateStatus> status);

}  // namespace orvane::skills::procedural

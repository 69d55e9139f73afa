// A profile with candidates proposed through the real proposal path, for the
// decision and recovery tests.
#pragma once

#include "skills/procedural/proposal.hpp"
#include "skills/skill_test_support.hpp"

namespace orvane::skills::testing {

class ReviewFixture : public SkillDirs {
 public:
  procedural::SkillCandidate propose(procedural::SkillCandidateOperation operation, std::string skill,
                                     std::optional<std::string> path = std::nullopt,
                                     std::optional<std::string> content = std::nullopt) {
    procedural::SkillManageRequest r;
    r.operation = operation;
    r.skill = std::move(skill);
    r.path = std::move(path);
    r.content = std::move(content);
    r.idempotency_key = "key-" + std::to_string(++keys_);
    r.reason = "test";
    auto candidate = procedural::propose_skill_change(context_, r);
    EXPECT_TRUE(candidate) << candidate.error();
    return candidate.value_or(procedural::SkillCandidate{});
  }

  // A pending "write_file" of a support file on a managed skill.
  procedural::SkillCandidate propose_write(std::string skill, std::string path, std::string content) {
    return propose(procedural::SkillCandidateOperation::WriteFile, std::move(skill), std::move(path),
                   std::move(content));
  }

 private:
  int keys_ = 0;
};

}  // namespace orvane::skills::testing

// The agent's skill tools, `skills_list`, `skill_view` and `skill_manage`,
// registered once at start-up under the source tag "orvane.skills". Each call
// is scoped to the account and memory profile of the chat session that its
// runtime context names (never the model's arguments); `skill_manage` only
// files a pending candidate for the user to review.
#pragma once

#include <memory>
#include <string_view>

#include "contracts/error.hpp"
#include "runtime/runtime.hpp"
#include "skills/procedural/profile_scoped_skill_resolver.hpp"
#include "tools/fwd.hpp"

namespace orvane::skills::procedural {

inline constexpr std::string_view kSkillToolSource = "orvane.skills";

// In the order skills_list, skill_view, skill_manage; the first refusal ends
// the registration.
runtime::Task<Result<void>> register_profile_scoped_skill_tools(std::shared_ptr<tools::registry::ToolRegistry> registry,
                                                                ProfileScopedSkillResolver resolver);

}  // namespace orvane::skills::procedural

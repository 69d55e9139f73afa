#include "skills/procedural/profile_scoped_skill_resolver.hpp"

#include "skills/roots.hpp"

namespace orvane::skills::procedural {

SkillToolContext profile_skill_context(std::vector<std::filesystem::path> base_skill_dirs,
                                       const std::filesystem::path& data_dir, std::string_view account_id,
                                       std::string_view profile_id) {
  const std::filesystem::path base = data_dir / "memory-profiles" / scope_hash(account_id) / scope_hash(profile_id);
  SkillToolContext context;
  context.managed_skills_dir = base / "skills";
  context.skill_roots = std::move(base_skill_dirs);
  context.skill_roots.push_back(context.managed_skills_dir);
  context.review_dir = base / "skill-review";
  return context;
}

}  // namespace orvane::skills::procedural

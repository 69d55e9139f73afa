// Where one account and memory profile keep their managed skills: a pure
// mapping from the two ids to folders under the application data folder,
// each id a 24-digit hash segment, so no id ever becomes part of a path.
// The resolver is a plain value captured at start-up; copies share the read
// pool handle and nothing in it changes after construction.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "skills/procedural/context.hpp"
#include "storage/read_pool.hpp"

namespace orvane::skills::procedural {

// DATA/"memory-profiles"/hash(account)/hash(profile)/{"skills","skill-review"},
// with the managed folder appended, last, to `base_skill_dirs`. Touches no file.
SkillToolContext profile_skill_context(std::vector<std::filesystem::path> base_skill_dirs,
                                       const std::filesystem::path& data_dir, std::string_view account_id,
                                       std::string_view profile_id);

class ProfileScopedSkillResolver {
 public:
  std::vector<std::filesystem::path> base_skill_dirs;
  std::filesystem::path data_dir;
  storage::read_pool::ReadPool read_pool;

  SkillToolContext resolve_account_profile(std::string_view account_id, std::string_view profile_id) const {
    return profile_skill_context(base_skill_dirs, data_dir, account_id, profile_id);
  }
};

}  // namespace orvane::skills::procedural

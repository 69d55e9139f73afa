// Where one account and memory profile keep their managed skills: a pure
// mapping from the two ids to folders under the application data folder,
// each id a 24-digit hash segment, so no id ever becomes part of a path.
// The resolver is a plain value captured at start-up; copies share the read
// pool handle and nothing in it changes after construction.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contracts/error.hpp"
#include "runtime/runtime.hpp"
#include "skills/procedural/context.hpp"
#include "storage/read_pool.hpp"
#include "tools/runtime_context.hpp"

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

  // The folders of the calling session's account and profile. Invalid input
  // "Skill 工具缺少会话作用域" without a context or with a blank session id,
  // "Skill 工具会话不存在" when no session has that id.
  runtime::Task<Result<SkillToolContext>> resolve(std::optional<tools::ToolRuntimeContext> context) const;
  // The session's account ("__local__" for a NULL owner) and memory profile,
  // as stored; the id is looked up exactly as given.
  runtime::Task<Result<std::pair<std::string, std::string>>> resolve_session_scope(std::string session_id) const;

  SkillToolContext resolve_account_profile(std::string_view account_id, std::string_view profile_id) const {
    return profile_skill_context(base_skill_dirs, data_dir, account_id, profile_id);
  }
};

}  // namespace orvane::skills::procedural

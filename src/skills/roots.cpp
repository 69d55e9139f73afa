/*
 * Works out the ordered list of folders searched for skills and, from it, the tool context of one
 * account and memory profile. The paths start from the platform's resource, home and app data
 * folders; skill_dirs joins them into one list, and scoped_skill_tool_context hands that list with
 * the ids to the profile resolver. The coroutine at the end first finds the current account and
 * its active profile, then takes the same path.
 */
#include "skills/roots.hpp"

#include "plugin_market/projection.hpp"

#include "memory/profiles.hpp"
#include "platform/paths.hpp"
#include "platform/shell.hpp"
#include "skills/procedural/profile_scoped_skill_resolver.hpp"
#include "util/sha256.hpp"

namespace orvane::skills {

namespace fs = std::filesystem;
using procedural::failure;
using procedural::Outcome;
using procedural::SkillToolContext;

std::string scope_hash(std::string_view id) { return util::sha256_hex(id).substr(0, 24); }

std::optional<fs::path> bundled_office_skills_root() {
  auto resources = platform::paths::resource_dir();
  if (!resources) return std::nullopt;
  std::error_code ec;
  fs::path direct = *resources / "office-skills";
  if (fs::is_directory(direct, ec)) return direct;
  // This path is returned without a check, so callers must cope with its absence;
  // bundled_office_skill_paths tests each folder for "SKILL.md" itself.
  return *resources / "resources" / "office-skills";
}

Outcome<std::vector<fs::path>> bundled_office_skill_paths() {
  auto root = bundled_office_skills_root();
  if (!root) return failure("Office Skill 资源目录不可用");
  std::vector<fs::path> out;
  // All or nothing: the first name that fails discards the folders already gathered.
  for (std::string_view name : kOfficeSkillNames) {
    fs::path folder = *root / std::string(name);
    std::error_code ec;
    if (!fs::is_regular_file(folder / "SKILL.md", ec)) return failure("Office Skill 缺失: " + std::string(name));
    fs::path canonical = fs::canonical(folder, ec);
    if (ec) return failure("Office Skill 路径不可用 " + std::string(name) + ": " + ec.message());
    out.push_back(std::move(canonical));
  }
  return out;
}

std::vector<fs::path> skill_dirs(const platform::Shell& shell) {
  std::vector<fs::path> roots;
  if (auto office = bundled_office_skills_root()) roots.push_back(std::move(*office));
  if (auto home = platform::paths::home_dir()) roots.push_back(*home / ".orvane" / "skills");
  auto data = shell.app_data_dir();
  // Without an app data folder the list ends here with whatever roots were resolved, and no error
  // is reported.
  if (!data) return roots;
  roots.push_back(*data / "skills");
  for (auto& root : plugin_market::installed_skill_roots(*data)) roots.push_back(std::move(root));
  return roots;
}

Outcome<fs::path> installed_skills_dir(const platform::Shell& shell) {
  auto data = shell.app_data_dir();
  if (!data) return failure("技能目录不可用: " + data.error());
  return *data / "skills";
}

Outcome<SkillToolContext> scoped_skill_tool_context(const platform::Shell& shell, std::string_view account_id,
                                                    std::string_view profile_id) {
  auto data = shell.app_data_dir();
  if (!data) return failure("技能目录不可用: " + data.error());
  return procedural::profile_skill_context(skill_dirs(shell), *data, account_id, profile_id);
}

runtime::Task<Outcome<SkillToolContext>> active_skill_tool_context(const platform::Shell& shell,
                                                                   const config::ConfigService& settings,
                                                                   storage::StorageEngine& storage) {
  // shell is used after the suspension below and is held by reference, so the caller must keep it
  // alive until the task ends.
  std::string account = memory::account_id(settings);
  auto profile = co_await memory::active_memory_profile(storage, account);
  if (!profile) co_return failure(std::move(profile.error()));
  co_return scoped_skill_tool_context(shell, account, *profile);
}

}  // namespace orvane::skills

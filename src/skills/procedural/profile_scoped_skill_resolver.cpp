/*
 * Finds which account and memory profile a tool call belongs to and gives the skill folders of
 * that pair. The call's session id selects one chat_sessions row through the read pool, and the
 * row's two ids then go through the pure folder mapping. Errors travel back as results, and no
 * folder is worked out unless the row was found.
 */
#include "skills/procedural/profile_scoped_skill_resolver.hpp"

#include "auth/unicode_text.hpp"
#include "skills/roots.hpp"
#include "storage/named_row.hpp"
#include "storage/sqlite.hpp"

namespace orvane::skills::procedural {

namespace {

// COALESCE gives every ownerless session the same account id, and so the same hash segment. It
// also means column 0 is not NULL, which is why the row callback tests only column 1.
constexpr std::string_view kSessionScopeSql =
    "SELECT COALESCE(owner_user_id, '__local__'), memory_profile_id\n"
    "             FROM chat_sessions WHERE id=?";

}  // namespace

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

runtime::Task<Result<std::pair<std::string, std::string>>> ProfileScopedSkillResolver::resolve_session_scope(std::string session_id) const {
  std::optional<std::pair<std::string, std::string>> scope;
  storage::RowFn take = [&](const storage::sqlite::Statement& row) -> Result<void> {
    if (row.column_is_null(1)) return fail(OrvaneError::storage(0, "memory_profile_id 为 NULL"));
    scope.emplace(row.column_text(0), row.column_text(1));
    return {};
  };
  auto pool = read_pool;
  std::vector<nlohmann::json> params = {std::move(session_id)};
  // The callback writes to `scope` by reference, which works because both live in this coroutine's
  // frame until the read ends.
  auto read = co_await storage::for_each_row(pool, kSessionScopeSql, std::move(params), std::move(take));
  if (!read) co_return fail(std::move(read.error()));
  // A query that succeeds without a row leaves `scope` empty, which is told apart from a failed
  // read.
  if (!scope) co_return fail(OrvaneError::invalid_input("Skill 工具会话不存在"));
  co_return std::move(*scope);
}

runtime::Task<Result<SkillToolContext>> ProfileScopedSkillResolver::resolve(
    std::optional<tools::ToolRuntimeContext> context) const {
  if (!context || auth::is_blank(context->session_id))
    co_return fail(OrvaneError::invalid_input("Skill 工具缺少会话作用域"));
  std::string session_id = std::move(context->session_id);
  // Only the session id is needed from here, so the rest of the context is released before the
  // coroutine waits on the database.
  context.reset();
  auto scope = co_await resolve_session_scope(std::move(session_id));
  if (!scope) co_return fail(std::move(scope.error()));
  co_return resolve_account_profile(scope->first, scope->second);
}

}  // namespace orvane::skills::procedural

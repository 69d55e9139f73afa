/*
 * Resolves paths on the file system before they reach the permission list, which only compares
 * components. add_project admits a resolved folder, and authorize_path answers with the resolved
 * path that callers are to use. analyze looks at no project files: it gives a fixed answer that
 * depends on whether any root is held.
 */
#include "project_context/project_context_manager.hpp"

#include "util/utf8.hpp"

namespace orvane::project_context {

namespace fs = std::filesystem;

namespace {

OrvaneError refused() { return OrvaneError::security_violation("路径不在已添加的本地项目内"); }

}  // namespace

Result<AddedProject> ProjectContextManager::add_project(const std::string& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (ec) return fail(OrvaneError::io(ec, path));
  auto status = fs::status(canonical, ec);
  if (ec) return fail(OrvaneError::io(ec, path));
  if (!fs::is_directory(status)) return fail(OrvaneError::invalid_input("请选择一个本地项目文件夹"));
  auto added = permissions_.add_project(canonical);
  if (!added) return fail(std::move(added.error()));
  std::string last = canonical.filename().string();
  // The root folder "/" has an empty file name, so it gets the fallback name, as does a name that
  // is not valid UTF-8.
  std::string name = !last.empty() && util::is_valid_utf8(last) ? last : "本地项目";
  return AddedProject{util::to_valid_utf8(canonical.string()), std::move(name), *added};
}

void ProjectContextManager::remove_project(const std::string& root_path) { permissions_.remove_project(root_path); }

Result<fs::path> ProjectContextManager::authorize_path(const fs::path& path) const {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (!ec) {
    if (permissions_.allows(canonical)) return canonical;
    return fail(refused());
  }
  // A target that does not exist yet: its direct parent must be inside a
  // project. A final "." or "..", or a link (dangling ones too), would let the
  // write land somewhere other than parent + name.
  auto name = path.filename();
  if (name.empty() || name == "." || name == "..") return fail(refused());
  if (fs::is_symlink(fs::symlink_status(path, ec))) return fail(refused());
  auto parent = path.parent_path();
  if (parent.empty()) return fail(refused());
  // One missing level is accepted: for /p/proj/sub/new.txt with sub present, sub is resolved and
  // checked, and new.txt is appended. If sub is missing too, resolving the parent fails and the
  // path is refused.
  auto canonical_parent = fs::canonical(parent, ec);
  if (ec || !permissions_.allows(canonical_parent)) return fail(refused());
  return canonical_parent / name;
}

runtime::Task<nlohmann::json> ProjectContextManager::analyze(std::string task) const {
  if (project_count() == 0)
    co_return nlohmann::json{{"status", "no_project"}, {"message", "请先通过聊天框左下角 + 添加本地项目。"}};
  co_return nlohmann::json{
      {"status", "unavailable"}, {"task", std::move(task)}, {"message", "项目理解服务暂时不可用，聊天会继续正常回答。"}};
}

}  // namespace orvane::project_context

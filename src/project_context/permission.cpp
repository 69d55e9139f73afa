/*
 * Holds the admitted roots in a vector under a shared mutex: changes lock it exclusively, counts
 * and checks share it. Matching works on path components alone and never asks the file system, so
 * both the roots and the paths asked about must already be canonical.
 */
#include "project_context/permission.hpp"

#include <algorithm>
#include <mutex>

namespace orvane::project_context::permission {

namespace fs = std::filesystem;

bool is_within(const fs::path& root, const fs::path& path) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    // A trailing separator leaves an empty last component.
    if (r->empty() && std::next(r) == root.end()) return true;
    // With root /p/proj, the path /p runs out of components before the root does and is outside;
    // /p/proj/a matches all of the root's components and is inside.
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

Result<bool> ProjectContextPermissions::add_project(const fs::path& root) {
  std::unique_lock lock(mutex_);
  if (damaged_) return fail(OrvaneError::internal("本地项目权限状态已损坏"));
  if (std::ranges::any_of(roots_, [&](const fs::path& held) { return held == root; })) return false;
  try {
    roots_.push_back(root);
  } catch (...) {
    damaged_ = true;
    return fail(OrvaneError::internal("本地项目权限状态已损坏"));
  }
  return true;
}

void ProjectContextPermissions::remove_project(const fs::path& root) {
  std::unique_lock lock(mutex_);
  std::erase_if(roots_, [&](const fs::path& held) { return held == root; });
}

std::size_t ProjectContextPermissions::project_count() const {
  std::shared_lock lock(mutex_);
  return damaged_ ? 0 : roots_.size();
}

bool ProjectContextPermissions::allows(const fs::path& path) const {
  std::shared_lock lock(mutex_);
  if (damaged_) return false;
  return std::ranges::any_of(roots_, [&](const fs::path& root) { return is_within(root, path); });
}

}  // namespace orvane::project_context::permission

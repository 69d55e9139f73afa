// The path gate of tool file access: the canonical root folders of the local
// projects the user added. A path is allowed when a root is a whole-component
// prefix of it. Once an update is cut short by an unexpected failure the list
// counts as damaged for the rest of the process: adds fail, counts read 0 and
// every path is refused.
#pragma once

#include <filesystem>
#include <shared_mutex>
#include <vector>

#include "contracts/error.hpp"

namespace orvane::project_context::permission {

class ProjectContextPermissions {
 public:
  // `root` is canonical; a root already held is not added twice (false).
  Result<bool> add_project(const std::filesystem::path& root);
  // Drops one root (no-op when it is not held).
  void remove_project(const std::filesystem::path& root);
  std::size_t project_count() const;
  bool allows(const std::filesystem::path& path) const;

 private:
  mutable std::shared_mutex mutex_;
  std::vector<std::filesystem::path> roots_;
  bool damaged_ = false;
};

// True when `path` equals `root` or lies below it, compared component by
// component (so "/p/proj2" is not inside "/p/proj").
bool is_within(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace orvane::project_context::permission

// The one owner of the path gate: adds project folders to it, answers whether
// a path may be used by the file tools, and answers the project-context tools.
// One instance per process, created empty at start-up; the list lives only in
// memory and is filled again as projects are listed, added or used.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "contracts/error.hpp"
#include "project_context/permission.hpp"
#include "runtime/runtime.hpp"

namespace orvane::project_context {

struct AddedProject {
  std::string root_path;  // canonical, as UTF-8 text
  std::string name;
  bool newly_added = false;  // false when the gate already held the root
};

class ProjectContextManager {
 public:
  // The folder made canonical and admitted: io errors for a path that cannot
  // be resolved, invalidInput "请选择一个本地项目文件夹" for one that is not a folder.
  Result<AddedProject> add_project(const std::string& path);
  // Takes a root out of the gate again (a deleted project, a failed add).
  void remove_project(const std::string& root_path);
  std::size_t project_count() const { return permissions_.project_count(); }
  // The canonical path to use in place of `path`, or securityViolation
  // "路径不在已添加的本地项目内".
  Result<std::filesystem::path> authorize_path(const std::filesystem::path& path) const;
  runtime::Task<nlohmann::json> analyze(std::string task) const;

 private:
  permission::ProjectContextPermissions permissions_;
};

}  // namespace orvane::project_context

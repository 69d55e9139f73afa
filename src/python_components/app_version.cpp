/*
 * Compares the two parsed versions with >=, so a version equal to the minimum is enough.
 */
#include "python_components/app_version.hpp"

#include "python_runtime/app_version.hpp"

namespace orvane::python_components {

bool app_version_satisfies(std::string_view app_version, std::string_view minimum) {
  return python_runtime::parse_app_version(app_version) >= python_runtime::parse_app_version(minimum);
}

}  // namespace orvane::python_components

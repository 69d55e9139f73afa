// Whether the application may use content that names a minimum version.
#pragma once

#include <string_view>

namespace orvane::python_components {

// True when `app_version` is at least `minimum` (both read by
// python_runtime::parse_app_version, compared number by number).
bool app_version_satisfies(std::string_view app_version, std::string_view minimum);

}  // namespace orvane::python_components

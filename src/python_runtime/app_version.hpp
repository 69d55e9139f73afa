// Application version texts as the managed Python runtime and content
// manifests compare them: major.minor.patch and an optional "-rc" number,
// where a release ranks above all of its release candidates. Never fails.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace orvane::python_runtime {

// Major, minor, patch and the release-candidate number (the largest value
// for a release or an unreadable candidate number).
std::array<std::uint64_t, 4> parse_app_version(std::string_view text);

}  // namespace orvane::python_runtime

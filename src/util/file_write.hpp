// Writing a whole file so that a reader sees the old bytes or the new, never
// a part: through a temporary sibling, synced, then renamed over the target.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace orvane::util {

// The system's error when it fails; the temporary file is then gone and the
// target left as it was.
std::error_code write_file_replacing(const std::filesystem::path& target, std::string_view bytes);

}  // namespace orvane::util

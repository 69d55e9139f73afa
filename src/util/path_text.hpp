// A path that arrives as text from outside the process (the page, a request
// record): it must name one absolute path. A relative one would land in the
// process's working folder, and a NUL would cut the path where the system
// reads it, so that another file is read or written.
#pragma once

#include <string_view>

namespace orvane::util {

inline bool is_absolute_path_text(std::string_view text) {
  return !text.empty() && text.front() == '/' && text.find('\0') == std::string_view::npos;
}

}  // namespace orvane::util

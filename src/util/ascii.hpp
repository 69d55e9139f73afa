// ASCII letter case, for names a protocol or file system treats without
// regard to case (schemes, header names, extensions); other bytes stay.
#pragma once

#include <string>
#include <string_view>

namespace orvane::util {

std::string ascii_lower(std::string_view text);

}  // namespace orvane::util

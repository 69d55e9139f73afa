// The error of the system call that just failed.
#pragma once

#include <cerrno>
#include <system_error>

namespace orvane::util {

inline std::error_code last_system_error() { return {errno, std::system_category()}; }

}  // namespace orvane::util

// The application's version text, fixed at build time. It is what the fault
// log event and every report name as the running version.
#pragma once

#include <string_view>

namespace orvane::app {

std::string_view version();

}  // namespace orvane::app

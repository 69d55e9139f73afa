#include "app/version.hpp"

namespace orvane::app {

std::string_view version() { return ORVANE_VERSION_TEXT; }

}  // namespace orvane::app

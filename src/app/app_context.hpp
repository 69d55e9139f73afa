// The fixed description of the application that the shell receives once at
// start: identity and the one main window. Built on a thread of its own with a
// deep stack, as the process entry requires.
#pragma once

#include <string_view>

#include "platform/shell.hpp"

namespace orvane::app {

struct AppContext {
  std::string_view product_name = "Orvane";
  std::string_view identifier = "com.orvanix.desktop";
  std::string_view package_name = "orvane";
  platform::WindowSpec main_window;
};

AppContext build_app_context();

}  // namespace orvane::app

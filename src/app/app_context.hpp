// The fixed description of the application that the shell receives once at
// start: identity, the one main window and the updater's settings. Built on a thread of its own with a
// deep stack, as the process entry requires.
#pragma once

#include <string_view>

#include "platform/shell.hpp"
#include "platform/updater.hpp"

namespace orvane::app {

struct AppContext {
  std::string_view product_name = "Orvane";
  std::string_view identifier = "com.orvanix.desktop";
  std::string_view package_name = "orvane";
  platform::WindowSpec main_window;
  // The update hosts' bases, which also serve runtime manifests and content
  // packages; the mirror is tried first.
  std::string_view update_primary_base = "https://update.orvanix.com";
  std::string_view update_mirror_base = "https://cn.update.orvanix.com";
  // The feed on the mirror first, then the primary host; the key every
  // package must verify against (base64 of a minisign public key file).
  platform::updater::Settings updater{
      {"https://cn.update.orvanix.com/channels/linux-x86_64/latest.json",
       "https://update.orvanix.com/channels/linux-x86_64/latest.json"},
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOUNDREYxQTcwRjQ0ODQ5ClJXUkpTUFJ3R3QvTUNTOXFiR3NhLzYy"
      "UmZRV1djVmZiTG9SZW53cTB3cGhpTzJGQnJSWVhYQ1hICg==",
      false};
};

AppContext build_app_context();

}  // namespace orvane::app

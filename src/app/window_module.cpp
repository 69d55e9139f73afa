#include "app/window_module.hpp"

#include <dlfcn.h>

#include <filesystem>

#include "app/version.hpp"
#include "platform/update_installer.hpp"

namespace orvane::app::window_module {

Created create_window_shell(platform::ShellHooks hooks, platform::WindowSpec spec, std::string dir) {
  if (dir.empty()) dir = platform::update_installer::running_executable().parent_path().string();
  const std::string path = (std::filesystem::path(dir) / platform::update_installer::kWindowModule).string();
  // Never closed: GTK and WebKit cannot be unloaded once started.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return std::unexpected("无法加载窗口模块: " + std::string(::dlerror()));
  const auto* built_for = static_cast<const char*>(::dlsym(module, kVersionSymbol));
  if (built_for == nullptr || version() != built_for)
    return std::unexpected("窗口模块的版本与程序不符: " + path);
  auto entry = reinterpret_cast<Entry>(::dlsym(module, kEntrySymbol));
  if (entry == nullptr) return std::unexpected("窗口模块缺少入口: " + path);
  Created created = std::unexpected(std::string("窗口模块未建立窗口"));
  entry(&hooks, &spec, &created);
  return created;
}

}  // namespace orvane::app::window_module

// Installs a verified update package: a gzip tar of the application folder
// (the executable, the window module beside it and "resources/"). It is unpacked into a fresh staging
// folder beside the application folder, checked, and swapped in by two
// renames; the replaced copy stays beside as "<folder>.previous". Any failure
// before the swap leaves the running copy as it was; a failed second rename
// puts it back.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvane::platform::update_installer {

// The desktop window's module, beside the executable in the folder and in a package.
inline constexpr const char* kWindowModule = "orvane-window.so";

// The running executable's path, read once at start (renames later move what
// /proc/self/exe names); empty when unreadable.
std::filesystem::path running_executable();

// Where the replaced copy of `app_folder` is kept.
std::filesystem::path previous_folder(const std::filesystem::path& app_folder);

// `executable` is the file name the package must hold at its top.
std::expected<void, std::string> install(std::string_view package, const std::filesystem::path& app_folder,
                                         std::string_view executable);

}  // namespace orvane::platform::update_installer

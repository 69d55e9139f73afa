// The Chromium-family browser that Office rendering uses: the two process-wide
// values that carry the chosen browser from its selection to every OfficeCLI
// run, and the search for an installed browser. Each value sits behind its own
// lock, held only to copy or store it.
#pragma once

#include <filesystem>
#include <optional>

namespace orvane::office_browser_runtime {

std::optional<std::filesystem::path> active_browser_executable();
std::optional<std::filesystem::path> managed_browser_bin_dir();
void set_active_browser_executable(std::optional<std::filesystem::path> path);
void set_managed_browser_bin_dir(std::optional<std::filesystem::path> path);
void clear_active_browser();

// ORVANE_OFFICE_BROWSER_BIN when it names a file, else the first browser
// name found folder by folder on PATH, else a fixed install location. Only
// looks for files; never checks that they run.
std::optional<std::filesystem::path> find_system_chromium();

}  // namespace orvane::office_browser_runtime

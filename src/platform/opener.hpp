// Hands paths and URLs to the desktop's default handlers (GIO). Programs and
// desktop-entry files are never launched this way: opening is for documents
// and folders, and a page must not be able to start a program by path.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvane::platform::opener {

std::expected<void, std::string> open_path(const std::filesystem::path& path);
// Refused when no application is registered for the URL's scheme.
std::expected<void, std::string> open_url(std::string_view url);
// True for files that would run code when opened: executable bits, desktop
// entries, scripts and binaries by content type.
bool is_launchable(const std::filesystem::path& path);

}  // namespace orvane::platform::opener

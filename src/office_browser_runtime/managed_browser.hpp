// The managed headless browser: the pinned chrome-headless-shell build, its
// place under the data directory, the checks of an installed copy and the
// one stable code for every download or installation failure. The version is
// part of every path; nothing records an installation but its files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/error.hpp"

namespace orvane::office_browser_runtime {

inline constexpr std::string_view kBrowserVersion = "151.0.7922.47";

struct BrowserArtifact {
  std::string target;
  std::string platform;
  std::string archive_sha256;
  std::string executable_relpath;
  std::string executable_sha256;
  std::string alias;
  std::uint64_t archive_size = 0;
  std::uint64_t executable_size = 0;
};

// The linux64 build while its digests and sizes were given to the build;
// none otherwise (and on other platforms).
std::optional<BrowserArtifact> current_artifact();

std::filesystem::path component_root(const std::filesystem::path& data_dir, const BrowserArtifact& artifact);
// Both create the version folder.
Result<std::filesystem::path> archive_download_path(const std::filesystem::path& data_dir,
                                                    const BrowserArtifact& artifact);
Result<std::filesystem::path> complete_archive_path(const std::filesystem::path& data_dir,
                                                    const BrowserArtifact& artifact);
Result<std::filesystem::path> commit_complete_archive(const std::filesystem::path& data_dir,
                                                      const BrowserArtifact& artifact,
                                                      const std::filesystem::path& partial);

// ORVANE_OFFICE_BROWSER_URL alone when set (even empty), else the pinned URL.
std::vector<std::string> artifact_urls(const BrowserArtifact& artifact);

std::filesystem::path executable_path(const std::filesystem::path& root, const BrowserArtifact& artifact);
Result<std::filesystem::path> alias_path(const std::filesystem::path& root, const BrowserArtifact& artifact);
// A link named `alias` beside the executable, to its plain file name.
Result<void> create_alias(const std::filesystem::path& root, const BrowserArtifact& artifact);
// The bin folder of a complete, unchanged installation.
Result<std::filesystem::path> verify_installed(const std::filesystem::path& root, const BrowserArtifact& artifact);
std::filesystem::path executable_from_bin_dir(const std::filesystem::path& bin_dir, const BrowserArtifact& artifact);

Result<std::string> sha256_file(const std::filesystem::path& path);

// The first browser code in the error's display text, else
// "office_browser_install_failed".
std::string_view stable_error_code(const OrvaneError& error);

}  // namespace orvane::office_browser_runtime

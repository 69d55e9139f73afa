/*
 * Describes the pinned browser build and answers where its files belong, where it is fetched from
 * and whether an installed copy is intact. Every path is derived from the data directory and the
 * artifact record, so download, installation and selection agree on places without sharing state.
 * The functions keep nothing between calls; the disk holds the whole state. Failures carry short
 * codes as text, which stable_error_code later picks out of an error for the status.
 */
#include "office_browser_runtime/managed_browser.hpp"

#include <charconv>
#include <cstdlib>

#include "util/sha256.hpp"

// The pinned archive's digests and lengths are build settings (see the
// README); while any is empty there is no artifact.
#ifndef ORVANE_OFFICE_BROWSER_ARCHIVE_SHA256
#define ORVANE_OFFICE_BROWSER_ARCHIVE_SHA256 ""
#endif
#ifndef ORVANE_OFFICE_BROWSER_ARCHIVE_SIZE
#define ORVANE_OFFICE_BROWSER_ARCHIVE_SIZE ""
#endif
#ifndef ORVANE_OFFICE_BROWSER_EXECUTABLE_SHA256
#define ORVANE_OFFICE_BROWSER_EXECUTABLE_SHA256 ""
#endif
#ifndef ORVANE_OFFICE_BROWSER_EXECUTABLE_SIZE
#define ORVANE_OFFICE_BROWSER_EXECUTABLE_SIZE ""
#endif

namespace orvane::office_browser_runtime {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDownloadBase = "https://storage.googleapis.com/chrome-for-testing-public/";

OrvaneError code(std::string_view text) { return OrvaneError::other(std::string(text)); }

// The whole text must be one decimal number: "1024" gives 1024, while "1024k", an empty text or a
// value beyond 64 bits gives nothing.
std::optional<std::uint64_t> parse_size(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The partial file, the complete archive, the staging folder and the installation all live in this
// folder, so moves between them are renames within one directory.
Result<fs::path> version_folder(const fs::path& data_dir, const BrowserArtifact& artifact) {
  fs::path root = component_root(data_dir, artifact);
  if (!root.has_parent_path()) return fail(code("office_browser_install_path_invalid"));
  std::error_code ec;
  fs::create_directories(root.parent_path(), ec);
  if (ec) return fail(OrvaneError::io(ec, root.parent_path().string()));
  return root.parent_path();
}

}  // namespace

std::optional<BrowserArtifact> current_artifact() {
#if defined(__linux__) && defined(__x86_64__)
  std::string_view archive_sha256 = ORVANE_OFFICE_BROWSER_ARCHIVE_SHA256;
  std::string_view executable_sha256 = ORVANE_OFFICE_BROWSER_EXECUTABLE_SHA256;
  // A malformed size counts like a missing one and leaves the build without an artifact.
  auto archive_size = parse_size(ORVANE_OFFICE_BROWSER_ARCHIVE_SIZE);
  auto executable_size = parse_size(ORVANE_OFFICE_BROWSER_EXECUTABLE_SIZE);
  if (archive_sha256.empty() || executable_sha256.empty() || !archive_size || !executable_size) return std::nullopt;
  return BrowserArtifact{"linux-x64",
                         "linux64",
                         std::string(archive_sha256),
                         "chrome-headless-shell-linux64/chrome-headless-shell",
                         std::string(executable_sha256),
                         "chromium",
                         *archive_size,
                         *executable_size};
#else
  return std::nullopt;
#endif
}

// For target "linux-x64" this is "runtimes/office-browser/151.0.7922.47/linux-x64" under the data
// directory. A new browser version gets a new folder, and the old one is not touched.
fs::path component_root(const fs::path& data_dir, const BrowserArtifact& artifact) {
  return data_dir / "runtimes" / "office-browser" / std::string(kBrowserVersion) / artifact.target;
}

Result<fs::path> archive_download_path(const fs::path& data_dir, const BrowserArtifact& artifact) {
  auto folder = version_folder(data_dir, artifact);
  if (!folder) return fail(folder.error());
  // The ".part" ending keeps unfinished bytes apart from the ".zip" name: "linux-x64.zip.part"
  // becomes "linux-x64.zip" only through commit_complete_archive.
  return *folder / (artifact.target + ".zip.part");
}

Result<fs::path> complete_archive_path(const fs::path& data_dir, const BrowserArtifact& artifact) {
  auto folder = version_folder(data_dir, artifact);
  if (!folder) return fail(folder.error());
  return *folder / (artifact.target + ".zip");
}

// Nothing is checked here, so the caller must have compared length and digest already. A missing
// old archive is no error for fs::remove, and the rename runs only if the removal succeeded.
Result<fs::path> commit_complete_archive(const fs::path& data_dir, const BrowserArtifact& artifact,
                                         const fs::path& partial) {
  auto complete = complete_archive_path(data_dir, artifact);
  if (!complete) return complete;
  std::error_code ec;
  fs::remove(*complete, ec);
  if (!ec) fs::rename(partial, *complete, ec);
  if (ec) return fail(OrvaneError::io(ec, complete->string()));
  return complete;
}

std::vector<std::string> artifact_urls(const BrowserArtifact& artifact) {
  if (const char* url = std::getenv("ORVANE_OFFICE_BROWSER_URL")) return {url};
  std::string version(kBrowserVersion);
  // For "linux64" the part after the base is
  // "151.0.7922.47/linux64/chrome-headless-shell-linux64.zip", so the platform appears twice.
  return {std::string(kDownloadBase) + version + "/" + artifact.platform + "/chrome-headless-shell-" +
          artifact.platform + ".zip"};
}

fs::path executable_path(const fs::path& root, const BrowserArtifact& artifact) {
  return root / artifact.executable_relpath;
}

// The alias sits beside the executable, in the folder that verify_installed returns as the bin
// folder.
Result<fs::path> alias_path(const fs::path& root, const BrowserArtifact& artifact) {
  fs::path exe = executable_path(root, artifact);
  if (!exe.has_parent_path()) return fail(code("office_browser_layout_invalid"));
  return exe.parent_path() / artifact.alias;
}

Result<void> create_alias(const fs::path& root, const BrowserArtifact& artifact) {
  auto alias = alias_path(root, artifact);
  if (!alias) return fail(alias.error());
  std::error_code ec;
  // The link holds only the file name, not a full path. It is made inside the staging folder, and
  // a full path would point to nothing once that folder is renamed. An existing alias makes the
  // call fail.
  fs::create_symlink(executable_path(root, artifact).filename(), *alias, ec);
  if (ec) return fail(OrvaneError::io(ec, alias->string()));
  return {};
}

// The checks go from cheap to costly: the size is read before the file is hashed, so a truncated
// executable is refused without reading it. Installation runs this after its rename, and selection
// runs it to decide whether a download can be skipped.
Result<fs::path> verify_installed(const fs::path& root, const BrowserArtifact& artifact) {
  fs::path exe = executable_path(root, artifact);
  std::error_code ec;
  auto size = fs::file_size(exe, ec);
  if (ec) return fail(code("office_browser_binary_missing"));
  if (size != artifact.executable_size) return fail(code("office_browser_binary_size_mismatch"));
  auto digest = sha256_file(exe);
  if (!digest) return fail(digest.error());
  if (*digest != artifact.executable_sha256) return fail(code("office_browser_binary_hash_mismatch"));
  auto alias = alias_path(root, artifact);
  if (!alias) return fail(alias.error());
  // This test follows the link, so an alias whose target is gone fails as well.
  if (!fs::is_regular_file(*alias, ec)) return fail(code("office_browser_alias_missing"));
  if (!alias->has_parent_path()) return fail(code("office_browser_layout_invalid"));
  return alias->parent_path();
}

// Returns the alias rather than the real file name, so the process is started under the name
// "chromium".
fs::path executable_from_bin_dir(const fs::path& bin_dir, const BrowserArtifact& artifact) {
  return bin_dir / artifact.alias;
}

Result<std::string> sha256_file(const fs::path& path) { return util::sha256_file_hex(path); }

// The search is by substring, since the display text may hold more than the code. Table order
// decides if a text contains several codes, and a code not listed here, such as
// "office_browser_binary_missing", is reported as the general one.
std::string_view stable_error_code(const OrvaneError& error) {
  static constexpr std::string_view kCodes[] = {
      "office_browser_download_client_failed", "office_browser_download_timeout",
      "office_browser_download_failed",        "office_browser_archive_size_mismatch",
      "office_browser_archive_hash_mismatch",  "office_browser_extract_failed",
      "office_browser_archive_layout_invalid", "office_browser_binary_size_mismatch",
      "office_browser_binary_hash_mismatch",   "office_browser_alias_missing",
  };
  const std::string text = error.display();
  for (auto candidate : kCodes)
    if (text.find(candidate) != std::string::npos) return candidate;
  return "office_browser_install_failed";
}

}  // namespace orvane::office_browser_runtime

// Hot content: versioned content packages from the update hosts. A manifest
// names the channel, the lowest application version and the packages; every
// package not installed yet is downloaded through the mirror candidates,
// checked by size, SHA-256 and a minisign signature of the update feed's key,
// unpacked (every entry checked before the first is written) into
// "hot-content/installations/<name>-<version>" through a staging folder, and
// the pointer "current.json" names the current folders. The pointer is
// replaced through a temporary sibling and a rename, and only at the end of a
// run in which every package was skipped or installed. Runs are serialised.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "contracts/error.hpp"
#include "http/fwd.hpp"
#include "platform/fwd.hpp"
#include "runtime/runtime.hpp"

namespace orvane::hot_content {

inline constexpr std::string_view kManifestVariable = "ORVANE_HOT_CONTENT_MANIFEST";
inline constexpr std::string_view kManifestPath = "/hot-content/latest.json";
inline constexpr std::chrono::seconds kRequestTimeout{30};
inline constexpr std::uint64_t kMaxEntries = 20'000;
inline constexpr std::uint64_t kMaxDeclaredBytes = 209'715'200;

struct HotContentPackageEntry {
  std::string kind;
  std::string version;
  std::string url;
  std::string sha256;
  std::string signature;
  std::uint64_t size = 0;
};

struct HotContentManifest {
  std::uint64_t schema_version = 0;
  std::string channel;
  std::string min_app_version;
  std::map<std::string, HotContentPackageEntry> packages;
};

struct CurrentHotContentPackage {
  std::string dir_name;
  std::string version;
  std::string kind;
};

struct CurrentHotContent {
  std::string channel;
  std::map<std::string, CurrentHotContentPackage> packages;
};

struct HotContentPackageStatus {
  std::string package;
  std::string version;
  std::string kind;
  std::string dir_name;
};

struct HotContentStatus {
  std::string channel;
  std::vector<HotContentPackageStatus> packages;
};

struct HotContentUpdateSummary {
  std::string channel;
  std::vector<HotContentPackageStatus> installed;
  std::vector<HotContentPackageStatus> skipped;
};

Result<void> read_json(const nlohmann::json& value, HotContentPackageEntry& out);
Result<void> read_json(const nlohmann::json& value, HotContentManifest& out);
nlohmann::ordered_json to_json(const HotContentStatus& status);
nlohmann::ordered_json to_json(const HotContentUpdateSummary& summary);

bool is_safe_slug(std::string_view text);
Result<void> validate_manifest_package(std::string_view name, const HotContentPackageEntry& entry);

std::filesystem::path hot_content_installations_dir(const std::filesystem::path& data_dir);
std::optional<CurrentHotContent> read_current_hot_content(const std::filesystem::path& data_dir);
Result<void> write_current_hot_content(const std::filesystem::path& data_dir, const CurrentHotContent& pointer);
bool installed_package_exists(const std::filesystem::path& data_dir, std::string_view dir_name);

Result<CurrentHotContentPackage> install_hot_content_package(const std::filesystem::path& data_dir,
                                                             std::string_view name,
                                                             const HotContentPackageEntry& entry,
                                                             std::string_view bytes);

HotContentPackageStatus package_status(std::string_view name, const CurrentHotContentPackage& record);

Result<HotContentStatus> hot_content_status(const platform::Shell& shell);

// One process-wide run at a time; `timeout` bounds each request.
runtime::Task<Result<HotContentUpdateSummary>> update_hot_content(const platform::Shell& shell,
                                                                  std::chrono::milliseconds timeout);
runtime::Task<Result<HotContentUpdateSummary>> update_hot_content_in_dir(std::filesystem::path data_dir,
                                                                         http::Client& client,
                                                                         HotContentManifest manifest,
                                                                         std::chrono::milliseconds timeout);

}  // namespace orvane::hot_content

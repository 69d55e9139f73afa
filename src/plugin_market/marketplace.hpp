// The marketplace repository (Codex plugin marketplace layout) turned into
// market entries: both marketplace files under ".agents/plugins/", every
// listed plugin checked against its manifest, the accepted ones sorted by
// display name (case-insensitive, stable), a text line per refused plugin.
// Pure: it reads the archive map only.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugin_market/archive.hpp"
#include "plugin_market/records.hpp"

namespace orvane::plugin_market {

inline constexpr std::string_view kUpstreamRepository = "openai/plugins";
inline constexpr std::string_view kUndeclaredLicense = "未声明";

// The GitHub web page of the repository, from the web address setting.
std::string repository_web_url();

struct ParsedMarketplace {
  std::vector<PluginMarketEntry> entries;
  std::vector<std::string> rejected;
};

Outcome<ParsedMarketplace> parse_marketplace_entries(const ArchiveFiles& files, std::string_view commit);

// The archive step of the sync: `archive_files`, then the parser.
Outcome<ParsedMarketplace> parse_repository_archive(std::string_view archive, std::string_view commit);

}  // namespace orvane::plugin_market

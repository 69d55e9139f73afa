// The MCP market catalog: the catalog record and its value sets, the curated
// table of 31 entries built into the program, the in-memory cache of entries
// converted from the official MCP Registry and their merge into one ordered
// snapshot, and the in-memory ring of the last 100 market events.
//
// Every record owns its texts and lists, so values taken from the registry
// or the database live exactly as long as the records that hold them.
// Each store has its own lock, held only to copy, replace or append; no two
// are ever held together.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <mutex>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::mcp::market {

// The market functions report failures as plain texts.
template <typename T>
using Text = std::expected<T, std::string>;

enum class McpPluginStatus { Market, Draft, Enabled, NeedsConfig, Failed, Unavailable };
enum class McpRiskLevel { Low, Medium, High, Critical };

std::string_view status_name(McpPluginStatus status);
std::string_view risk_name(McpRiskLevel level);

// What the program itself ships in Chinese, for English pages. Texts that
// come from the registry or a user are never translated.
struct McpEnglishTexts {
  std::string display_name;
  std::string provider;
  std::string description;
  std::string install_notes;
  std::vector<std::string> permissions;
};

struct McpMarketPlugin {
  std::string id;
  std::string display_name;
  std::string description;
  std::string category;
  std::string provider;
  std::string official_status;
  std::string transport;
  McpRiskLevel risk_level = McpRiskLevel::High;
  std::string auth_type;
  std::vector<std::string> required_dependencies;
  std::vector<std::string> permissions;
  std::vector<std::string> source_urls;
  std::optional<std::string> command_preview;
  std::optional<std::string> remote_url;
  std::string install_notes;
  McpPluginStatus status = McpPluginStatus::Market;
  std::uint32_t tool_count = 0;
  bool requires_approval = true;
  std::optional<McpEnglishTexts> english;  // curated entries only
};

nlohmann::ordered_json to_json(const McpMarketPlugin& plugin);
void to_json(nlohmann::ordered_json& j, const McpMarketPlugin& plugin);  // as a member of another record
nlohmann::ordered_json to_json(const std::vector<McpMarketPlugin>& plugins);

inline constexpr std::size_t kCuratedPluginCount = 31;

// The curated table, in its fixed order.
const std::vector<McpMarketPlugin>& curated_market_plugins();

// The curated entries, then the cached registry entries, the first of every
// id winning.
Text<std::vector<McpMarketPlugin>> market_snapshot();
// Keeps the first (limit - 31) entries as the new registry cache (none for a
// limit of 31 or less) and answers the new snapshot.
Text<std::vector<McpMarketPlugin>> cache_remote_plugins(std::vector<McpMarketPlugin> plugins, std::uint32_t limit);

// "draft", "failed", "needs_config" as such; "enabled" only with tools (else
// failed); anything else is market.
McpPluginStatus persisted_plugin_status(std::string_view status, std::uint32_t tool_count);
// "low", "medium", "critical" as such; anything else is high.
McpRiskLevel risk_level_from_key(std::string_view key);

struct McpMarketEvent {
  std::uint64_t occurred_at_ms = 0;
  std::string action;
  std::string status;
  std::optional<std::string> plugin_id;
  std::string message;
};

nlohmann::ordered_json to_json(const McpMarketEvent& event);

// The last 100 events, oldest first.
class MarketEventRing {
 public:
  static constexpr std::size_t kCapacity = 100;

  // Stamps the event with the current time; drops the oldest at capacity.
  void push(McpMarketEvent event);
  // At most `limit` events, newest first.
  std::vector<McpMarketEvent> recent(std::size_t limit) const;

 private:
  mutable std::mutex mutex_;
  std::deque<McpMarketEvent> events_;
};

// The process-wide ring.
MarketEventRing& market_events();

// Appends to the process-wide ring; never fails.
void push_market_event(std::string action, std::optional<std::string> plugin_id, std::string status,
                       std::string message);

}  // namespace orvane::mcp::market

// The AI news feed: a fixed list of public RSS and Atom feeds, read one after
// another with a tolerant pattern reader (no XML parser), cleaned, merged,
// de-duplicated by link and cut to the newest twelve entries. Nothing is kept
// between calls. Only http and https links reach the page.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/error.hpp"
#include "runtime/runtime.hpp"

namespace orvane::news {

struct AiNewsItem {
  std::string title;
  std::string source;
  std::optional<std::string> published_at;
  std::string summary;
  std::string url;

  friend bool operator==(const AiNewsItem&, const AiNewsItem&) = default;
};

// The page's record: title, source, publishedAt, summary, url.
nlohmann::ordered_json to_answer(const AiNewsItem& item);

struct FeedSource {
  std::string label;
  std::string url;
};

// Each feed's whole limit, connection included.
inline constexpr std::chrono::milliseconds kFeedTimeout{std::chrono::seconds(8)};

// The feeds a call reads and each one's limit. The built-in table is used
// unless the application state holds a FeedList (tests point it at loopback
// fixtures and may shorten the limit).
struct FeedList {
  std::vector<FeedSource> feeds;
  std::chrono::milliseconds timeout = kFeedTimeout;
};
std::vector<FeedSource> default_feeds();

inline constexpr std::size_t kMaxItems = 12;
inline constexpr std::size_t kSummaryChars = 180;
// A feed document larger than this is refused as unreadable.
inline constexpr std::size_t kMaxFeedBytes = 4u << 20;

// Fetches every feed in order; fails with "固定 AI 新闻源暂时都不可用" when no
// entry is left, else the newest entries, at most twelve.
runtime::Task<std::expected<std::vector<AiNewsItem>, std::string>> fetch_ai_news(FeedList list);

std::vector<AiNewsItem> parse_feed_items(std::string_view source, std::string_view document);
std::vector<std::string> tag_blocks(std::string_view text, std::string_view tag);
std::optional<std::string> tag_text(std::string_view text, std::string_view tag);
std::string clean_text(std::string_view raw);
std::int64_t parse_timestamp(const std::optional<std::string>& text);
std::string map_err(const OrvaneError& error);

}  // namespace orvane::news

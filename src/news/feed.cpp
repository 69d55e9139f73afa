/*
 * Fetches a list of RSS or Atom feeds and reduces them to one list of news items, newest first.
 * The feeds are downloaded one after another, and each body is cut into items by regular
 * expressions instead of an XML parser, so slightly malformed documents can still yield entries.
 * Text taken from an element goes through clean_text, which removes markup and decodes entities.
 * The merged items are then made unique by URL, sorted by parsed date and cut to kMaxItems. A
 * failing feed is logged and skipped; the caller sees an error only when no item is left. Compiled
 * patterns are shared through a mutex-guarded cache.
 */
#include "news/feed.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "auth/http_failure.hpp"
#include "http/client.hpp"
#include "logging/logger.hpp"
#include "util/json_record.hpp"
#include "util/regex.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace orvane::news {

namespace {

constexpr std::string_view kTarget = "orvane::commands::news";
constexpr std::string_view kUserAgent = "Orvane/0.5 ai-news";
// Returned when no item remains, whether the downloads failed or the feeds held no usable entries.
constexpr std::string_view kNothingLeft = "固定 AI 新闻源暂时都不可用";

// Decodes one scalar value of valid UTF-8 at `i`, advancing `i`.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  // The lead byte gives the length, so `i` must stand on a scalar boundary. For example, E4 B8 AD
  // has a lead below F0, so three bytes are read and give U+4E2D.
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Skipping the inserted text keeps it from being scanned again, so one pass turns "&amp;amp;"
    // into "&amp;" and stops there. `from` must not be empty, since an empty string is found at
    // every position.
    pos += to.size();
  }
  return text;
}

std::string escape_pattern(std::string_view tag) {
  std::string out;
  for (char c : tag) {
    if (std::string_view("\\.+*?()|[]{}^$#&-~").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Patterns built from a tag name are few (the reader asks for a dozen names);
// each is compiled once.
const util::Regex* cached_pattern(const std::string& pattern) {
  static std::mutex mutex;
  static std::unordered_map<std::string, std::optional<util::Regex>> cache;
  std::lock_guard lock(mutex);
  auto it = cache.find(pattern);
  if (it == cache.end()) {
    auto compiled = util::Regex::compile(pattern);
    // A pattern that fails to compile is stored as nullopt, so later calls get nullptr without
    // compiling it again.
    it = cache.emplace(pattern, compiled ? std::optional<util::Regex>(std::move(*compiled)) : std::nullopt).first;
  }
  // The pointer stays valid after the lock is released: an unordered_map does not move its
  // elements when it rehashes, and no entry is erased.
  return it->second ? &*it->second : nullptr;
}

const util::Regex& fixed_pattern(std::string_view pattern) {
  const util::Regex* re = cached_pattern(std::string(pattern));
  return *re;  // the fixed patterns below are known to compile
}

// Decodes decimal and hexadecimal references, so "&#8217;" and "&#x2019;" give the same character.
// References that cannot be decoded are copied through unchanged.
std::string decode_char_refs(std::string_view text) {
  const util::Regex& re = fixed_pattern("&#(x?[0-9A-Fa-f]+);");
  std::string out;
  std::size_t at = 0;
  while (at <= text.size()) {
    auto found = re.find(text, at);
    if (!found || !*found) break;
    const auto& m = **found;
    out.append(text.substr(at, m.begin() - at));
    std::string_view digits = *m.group(text, 1);
    std::uint64_t value = 0;
    std::from_chars_result parsed{};
    if (digits.front() == 'x') parsed = std::from_chars(digits.data() + 1, digits.data() + digits.size(), value, 16);
    else parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
    // The pattern admits hex digits without the x, so "&#12ab;" matches but decimal parsing stops
    // at the a; requiring the whole text to be consumed leaves it as it was. An overflowing number
    // fails through `ec`.
    bool whole = parsed.ec == std::errc{} && parsed.ptr == digits.data() + digits.size() &&
                 (digits.front() != 'x' || digits.size() > 1);
    // Surrogates and values above 10FFFF are not Unicode scalars and have no valid UTF-8 form.
    if (whole && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF)) {
      util::append_utf8(out, static_cast<char32_t>(value));
    } else {
      out.append(text.substr(m.begin(), m.end() - m.begin()));
    }
    at = m.end();
  }
  if (at < text.size()) out.append(text.substr(at));
  return out;
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    char32_t c = next_scalar(text, i);
    if (util::is_white_space(c)) {
      // White space is only remembered here and written before the next visible character. Leading
      // space is dropped because `out` is still empty, trailing space because nothing follows it:
      // "  a \n b " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(text.substr(start, i - start));
  }
  return out;
}

std::string truncate_summary(std::string text) {
  auto kept = util::utf8_prefix(text, kSummaryChars);
  // Equal byte sizes mean that nothing was cut, so the text is returned without dots. Otherwise
  // the three dots come on top of the kept prefix.
  if (kept.size() >= text.size()) return text;
  std::string cut(kept);
  // Drop trailing white space, scalar by scalar from the end.
  while (!cut.empty()) {
    // Steps back over continuation bytes (binary 10xxxxxx) to the lead byte, so next_scalar starts
    // on a boundary and a multi-byte space is removed whole.
    std::size_t start = cut.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(cut[start]) & 0xC0) == 0x80) --start;
    std::size_t j = start;
    if (!util::is_white_space(next_scalar(cut, j))) break;
    cut.resize(start);
  }
  return cut + "...";
}

// Handles Atom links, which carry the address in an attribute instead of the element text. The
// first link with a quoted href wins, whatever its other attributes say, and a namespace prefix is
// allowed.
std::optional<std::string> href_of_link(std::string_view block) {
  const util::Regex& re = fixed_pattern(R"RE((?i)<(?:[\w.-]+:)?link\b[^>]*?\bhref\s*=\s*(?:"([^"']*)"|'([^"']*)'))RE");
  auto found = re.find(block);
  if (!found || !*found) return std::nullopt;
  auto value = (*found)->group(block, 1);
  // Group 1 is set for a double-quoted value and group 2 for a single-quoted one.
  if (!value) value = (*found)->group(block, 2);
  if (!value) return std::nullopt;
  // Cleaning also decodes entities, so "&amp;" between query parameters becomes a plain ampersand.
  std::string cleaned = clean_text(*value);
  if (cleaned.empty()) return std::nullopt;
  return cleaned;
}

// The scheme is compared without regard to case, but the prefixes must be written in lower case
// because only the URL is lowered. Relative links and other schemes are refused.
bool is_web_link(std::string_view url) {
  auto lower_starts = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    return true;
  };
  return lower_starts("http://") || lower_starts("https://");
}

// The order of `tags` is the priority, not the order in the document. An element that is empty
// after cleaning counts as absent, so the next name is tried.
std::optional<std::string> first_tag_text(std::string_view block, std::initializer_list<std::string_view> tags) {
  for (auto tag : tags)
    if (auto text = tag_text(block, tag)) return text;
  return std::nullopt;
}

// --- RFC 2822 dates ---------------------------------------------------------

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the previous one and a leap
  // day falls at its end.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, this gives the day of the shifted year. For 1970-01-01 the year is 1969
  // and the month index 10, so doy is 1532 / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01. For
  // 1970-01-01, 4 * 146097 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// `m` must be 1 to 12, as it indexes the table. Century years are leap only when divisible by 400:
// 2000 is, 1900 is not.
unsigned days_in_month(std::int64_t y, unsigned m) {
  constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// A forward-only cursor over text it does not own. Every read skips white space first, so callers
// need not handle spacing between date parts.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
  }
  bool done() {
    skip_space();
    return i_ == s_.size();
  }
  // Stops after `max_digits` even if more digits follow; the extra ones are left for the next
  // read, which makes "123:" fail as an hour at the colon. On failure the digits already passed
  // are not given back, so the caller has to give up.
  std::optional<int> number(std::size_t min_digits, std::size_t max_digits) {
    skip_space();
    std::size_t start = i_;
    while (i_ < s_.size() && i_ - start < max_digits && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    if (i_ - start < min_digits) return std::nullopt;
    // Kept because the value alone loses leading zeros, and the year rules depend on how many
    // digits were written.
    digits_ = i_ - start;
    int v = 0;
    std::from_chars(s_.data() + start, s_.data() + i_, v);
    return v;
  }
  // Returns lower-case ASCII letters, or an empty string without moving past any other character.
  std::string word() {
    skip_space();
    std::size_t start = i_;
    while (i_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[i_]))) ++i_;
    std::string w(s_.substr(start, i_ - start));
    for (auto& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return w;
  }
  bool take(char c) {
    skip_space();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  std::optional<char> peek() {
    skip_space();
    return i_ < s_.size() ? std::optional<char>(s_[i_]) : std::nullopt;
  }
  std::size_t last_digits() const { return digits_; }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t digits_ = 0;
};

// Returns Unix seconds in UTC, or nullopt as soon as a part does not fit. For example, "Tue, 02
// Jan 2024 10:00:00 +0800" is day 19724 at 02:00 UTC, which gives 1704160800.
std::optional<std::int64_t> parse_rfc2822(std::string_view text) {
  constexpr std::array<std::string_view, 7> kWeekdays{"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  constexpr std::array<std::string_view, 12> kMonths{"jan", "feb", "mar", "apr", "may", "jun",
                                                     "jul", "aug", "sep", "oct", "nov", "dec"};
  Scanner sc(text);
  std::optional<int> weekday;
  if (auto c = sc.peek(); c && std::isalpha(static_cast<unsigned char>(*c))) {
    auto w = sc.word();
    // Only the first three letters are compared, so "Tues," and "Tuesday," pass too; the month
    // below must be exactly three letters.
    auto it = std::find(kWeekdays.begin(), kWeekdays.end(), w.substr(0, 3));
    if (w.size() < 3 || it == kWeekdays.end() || !sc.take(',')) return std::nullopt;
    weekday = static_cast<int>(it - kWeekdays.begin());
  }
  auto day = sc.number(1, 2);
  if (!day) return std::nullopt;
  auto month_word = sc.word();
  auto month_it = std::find(kMonths.begin(), kMonths.end(), month_word);
  if (month_it == kMonths.end()) return std::nullopt;
  unsigned month = static_cast<unsigned>(month_it - kMonths.begin()) + 1;
  auto year_value = sc.number(2, 4);
  if (!year_value) return std::nullopt;
  std::int64_t year = *year_value;
  // Short years are widened: 24 becomes 2024, 99 becomes 1999, and a three-digit 124 becomes 2024.
  if (sc.last_digits() == 2) year += year < 50 ? 2000 : 1900;
  else if (sc.last_digits() == 3) year += 1900;
  auto hour = sc.number(2, 2);
  if (!hour || !sc.take(':')) return std::nullopt;
  auto minute = sc.number(2, 2);
  if (!minute) return std::nullopt;
  int second = 0;
  // Seconds are optional; without a second colon they stay 0.
  if (sc.take(':')) {
    auto s = sc.number(2, 2);
    if (!s) return std::nullopt;
    second = *s;
  }
  int offset_minutes = 0;
  auto sign = sc.peek();
  if (sign == '+' || sign == '-') {
    sc.take(*sign);
    auto zone = sc.number(4, 4);
    if (!zone || sc.last_digits() != 4) return std::nullopt;
    // The four digits are hours and minutes, not one number of minutes: 0530 is read as 530 and
    // becomes 5 * 60 + 30 = 330.
    offset_minutes = (*zone / 100) * 60 + *zone % 100;
    if (*zone % 100 >= 60) return std::nullopt;
    if (*sign == '-') offset_minutes = -offset_minutes;
  } else {
    static const std::unordered_map<std::string, int> kZones = {
        {"ut", 0},        {"utc", 0},       {"gmt", 0},       {"z", 0},         {"est", -5 * 60}, {"edt", -4 * 60},
        {"cst", -6 * 60}, {"cdt", -5 * 60}, {"mst", -7 * 60}, {"mdt", -6 * 60}, {"pst", -8 * 60}, {"pdt", -7 * 60},
    };
    // A missing zone yields an empty word, which is not in the table, so a date without a zone is
    // refused.
    auto zone = kZones.find(sc.word());
    if (zone == kZones.end()) return std::nullopt;
    offset_minutes = zone->second;
  }
  if (!sc.done()) return std::nullopt;
  // A second of 60 is allowed for leap seconds. The month is already known to be valid here, which
  // days_in_month relies on.
  if (*day < 1 || static_cast<unsigned>(*day) > days_in_month(year, month) || *hour > 23 || *minute > 59 ||
      second > 60)
    return std::nullopt;
  // The weekday, if given, must agree with the date. Adding 7 keeps the remainder positive for
  // days before 1970; day 19724 leaves 5, and (5 + 7 + 3) % 7 = 1 is Tuesday.
  std::int64_t days = days_from_civil(year, month, static_cast<unsigned>(*day));
  // 1970-01-01 was a Thursday.
  if (weekday && ((days % 7 + 7 + 3) % 7) != *weekday) return std::nullopt;
  return days * 86400 + *hour * 3600 + *minute * 60 + second - offset_minutes * 60;
}

// --- fetching ------------------------------------------------------------------

runtime::Task<std::expected<std::string, std::string>> fetch_feed(http::Client& client, const FeedSource& feed,
                                                                  std::chrono::milliseconds timeout) {
  // `client` and `feed` are references held across the await, so the caller must keep both alive
  // until this task finishes.
  http::Request request;
  request.url = feed.url;
  request.headers = {{"User-Agent", std::string(kUserAgent)}};
  request.timeout = timeout;
  request.connect_timeout = timeout;
  request.max_body_bytes = kMaxFeedBytes;
  request.max_redirects = 5;
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(map_err(response.error()));
  // A response with an error status still counts as a successful send, so it is turned into an
  // error here before its body can reach the parser.
  if (response->status >= 400)
    co_return std::unexpected("HTTP " + orvane::auth::status_text(static_cast<std::uint16_t>(response->status)));
  co_return util::to_valid_utf8(response->body);
}

}  // namespace

// Boost.Describe knows only the members listed here; a field added to the struct must be added to
// this list to be visible through it.
BOOST_DESCRIBE_STRUCT(AiNewsItem, (), (title, source, published_at, summary, url))

nlohmann::ordered_json to_answer(const AiNewsItem& item) { return util::record_json(item); }

// The order matters: when two feeds carry the same URL the earlier feed's item is kept, and items
// with equal times stay in feed order. The label becomes the item's `source`.
std::vector<FeedSource> default_feeds() {
  return {
      {"OpenAI", "https://openai.com/news/rss.xml"},
      {"Google Research", "https://research.google/blog/rss/"},
      {"MIT News", "https://news.mit.edu/topic/mitartificial-intelligence2-rss.xml"},
      {"Hugging Face", "https://huggingface.co/blog/feed.xml"},
  };
}

// `list` is taken by value, so the feed references used in the loop stay valid across awaits. The
// timeout applies to each feed separately, and because feeds are fetched in turn, their waits add
// up.
runtime::Task<std::expected<std::vector<AiNewsItem>, std::string>> fetch_ai_news(FeedList list) {
  http::Client client;
  std::vector<AiNewsItem> collected;
  for (const auto& feed : list.feeds) {
    auto body = co_await fetch_feed(client, feed, list.timeout);
    if (!body) {
      logging::warn(kTarget, "AI 新闻源抓取失败", {{"source", feed.label}, {"error", body.error()}});
      continue;
    }
    auto items = parse_feed_items(feed.label, *body);
    collected.insert(collected.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  }

  std::vector<AiNewsItem> unique;
  std::unordered_set<std::string> seen;
  // The first item with a URL wins. URLs are compared as exact strings, so a trailing slash makes
  // a different item.
  for (auto& item : collected)
    if (seen.insert(item.url).second) unique.push_back(std::move(item));

  std::vector<std::pair<std::int64_t, AiNewsItem>> dated;
  dated.reserve(unique.size());
  for (auto& item : unique) {
    // The date must be read before the item is moved into the pair.
    auto when = parse_timestamp(item.published_at);
    dated.emplace_back(when, std::move(item));
  }
  // Items without a readable date have time 0 and so sink below anything dated after 1970.
  // Trimming comes after the sort so that the oldest items are the ones dropped.
  std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (dated.size() > kMaxItems) dated.resize(kMaxItems);
  if (dated.empty()) co_return std::unexpected(std::string(kNothingLeft));

  std::vector<AiNewsItem> result;
  result.reserve(dated.size());
  for (auto& [when, item] : dated) result.push_back(std::move(item));
  co_return result;
}

std::vector<AiNewsItem> parse_feed_items(std::string_view source, std::string_view document) {
  // Repeated here because this function can be called with raw bytes, while next_scalar needs
  // valid UTF-8.
  std::string text = util::to_valid_utf8(document);
  auto blocks = tag_blocks(text, "item");
  // RSS uses `item` and Atom uses `entry`; the second is tried only when the first finds nothing.
  if (blocks.empty()) blocks = tag_blocks(text, "entry");
  std::vector<AiNewsItem> items;
  for (const auto& block : blocks) {
    auto title = tag_text(block, "title");
    if (!title) continue;
    // RSS puts the address in the element text. An empty or missing text falls back to the Atom
    // href, and an entry without a web link is dropped.
    auto url = tag_text(block, "link");
    if (!url) url = href_of_link(block);
    if (!url || !is_web_link(*url)) continue;
    AiNewsItem item;
    item.title = std::move(*title);
    item.url = std::move(*url);
    item.source = std::string(source);
    // tag_text accepts a namespace prefix, so "date" also finds dc:date, and "encoded" below finds
    // content:encoded.
    item.published_at = first_tag_text(block, {"pubDate", "published", "updated", "date"});
    auto summary = first_tag_text(block, {"description", "summary", "encoded", "content"});
    item.summary = summary ? truncate_summary(std::move(*summary)) : std::string();
    items.push_back(std::move(item));
  }
  return items;
}

// Returns the raw inner text of each element, markup included. The lazy match ends at the first
// closing tag, so nested elements of the same name are not paired up. Unlike tag_text, it does not
// accept a namespace prefix.
std::vector<std::string> tag_blocks(std::string_view text, std::string_view tag) {
  std::string t = escape_pattern(tag);
  const util::Regex* re = cached_pattern("(?is)<" + t + "\\b[^>]*>(.*?)</" + t + ">");
  std::vector<std::string> blocks;
  if (re == nullptr) return blocks;
  std::size_t at = 0;
  while (at <= text.size()) {
    auto found = re->find(text, at);
    if (!found || !*found) break;
    blocks.emplace_back(*(*found)->group(text, 1));
    // Guarantees progress, so the loop ends even if a match did not advance the position.
    at = (*found)->end() > at ? (*found)->end() : at + 1;
  }
  return blocks;
}

// Looks only at the first matching element. If that one is empty after cleaning, the result is
// nullopt even when a later one has text.
std::optional<std::string> tag_text(std::string_view text, std::string_view tag) {
  std::string t = escape_pattern(tag);
  const util::Regex* re = cached_pattern("(?is)<(?:[\\w.-]+:)?" + t + "\\b[^>]*>(.*?)</(?:[\\w.-]+:)?" + t + ">");
  if (re == nullptr) return std::nullopt;
  auto found = re->find(text);
  if (!found || !*found) return std::nullopt;
  std::string cleaned = clean_text(*(*found)->group(text, 1));
  if (cleaned.empty()) return std::nullopt;
  return cleaned;
}

std::string clean_text(std::string_view raw) {
  // The CDATA markers go first and their content stays. Otherwise the tag pattern would start at
  // the marker's angle bracket and swallow text up to the next closing bracket.
  std::string text = replace_all(replace_all(std::string(raw), "<![CDATA[", ""), "]]>", "");
  const util::Regex& tags = fixed_pattern("(?is)<[^>]+>");
  // A tag becomes a space so that adjacent paragraphs do not run together; surplus spaces are
  // collapsed at the end.
  text = tags.replace_all(text, tags.replacement(" ")).text;
  constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kEntities{{
      {"&nbsp;", " "}, {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"},
  }};
  // Runs after tags are stripped, so an escaped angle bracket is not mistaken for markup. The
  // ampersand is decoded before the later entries and the numeric references, so "&amp;#8217;" is
  // fully decoded as well.
  for (auto [from, to] : kEntities) text = replace_all(std::move(text), from, to);
  return collapse_white_space(decode_char_refs(text));
}

// Tries the RSS date form first, then RFC 3339 as used by Atom. A missing or unreadable date gives
// 0, which the sort treats as 1970; fractions of a second are rounded down.
std::int64_t parse_timestamp(const std::optional<std::string>& text) {
  if (!text) return 0;
  if (auto seconds = parse_rfc2822(*text)) return *seconds;
  if (auto time = util::parse_rfc3339(*text))
    return std::chrono::floor<std::chrono::seconds>(time->time_since_epoch()).count();
  return 0;
}

std::string map_err(const OrvaneError& error) { return error.display(); }

}  // namespace orvane::news

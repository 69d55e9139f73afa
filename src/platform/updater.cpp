/*
 * Picks an update from a list of feeds, downloads its package into memory and hands out the bytes
 * once their signature has verified. check() stores its find in checked_, download() works from a
 * copy of that and fills verified_, and take_verified_package() empties it, so the calls belong in
 * this order. mutex_ guards both fields and is never held across a co_await. The free functions,
 * which parse versions, URLs and feeds, do not touch this state.
 */
#include "platform/updater.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdlib>

#include "http/client.hpp"
#include "logging/logger.hpp"
#include "util/base64.hpp"
#include "util/json_reader.hpp"
#include "util/minisign.hpp"

namespace orvane::platform::updater {

namespace {

constexpr std::string_view kUpdaterLogTarget = "orvane::platform::updater";
// A package larger than this is refused before or while it is read.
constexpr std::uint64_t kMaxPackageBytes = 1ull << 30;

// `pre` holds views into the parsed text, so a Version must not outlive that text. An empty `pre`
// means a release.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string_view> pre;
};

// Accepts "0" and "10" but not "", "01" or "1x"; a value beyond 64 bits is also refused, through
// from_chars' error code.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Empty parts are kept, so "1..2" gives "1", "" and "2", and an empty text gives one empty part.
// At the last part `end` is npos, and substr clamps the oversized count to the end of the text.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto end = text.find(sep, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// "1.2.3-rc.1+b5" loses "+b5", then yields 1, 2, 3 and the identifiers "rc" and "1". The plus is
// cut first so that a dash behind it, as in "1.2.3+a-b", does not start a pre-release.
std::optional<Version> parse_version(std::string_view text) {
  text = text.substr(0, text.find('+'));
  auto dash = text.find('-');
  auto core = split(text.substr(0, dash), '.');
  if (core.size() != 3) return std::nullopt;
  auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  Version v{*major, *minor, *patch, {}};
  if (dash != std::string_view::npos) {
    // Only the first dash separates, so "1.0.0-a-b" has the single identifier "a-b". A trailing
    // dash gives one empty identifier, which is refused below.
    v.pre = split(text.substr(dash + 1), '.');
    for (auto id : v.pre) {
      if (id.empty()) return std::nullopt;
      for (char c : id)
        if (!identifier_char(c)) return std::nullopt;
    }
  }
  return v;
}

bool all_digits(std::string_view id) {
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return true;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool na = all_digits(a), nb = all_digits(b);
  // Comparing numbers by length and then by digits needs no conversion that could overflow: "9"
  // comes before "10" because it is shorter.
  if (na && nb) return a.size() != b.size() ? a.size() <=> b.size() : a <=> b;
  // A numeric identifier sorts before one with other characters, so "1" comes before "alpha".
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a <=> b;
}

std::string text_of(const OrvaneError& error) { return error.display(); }

}  // namespace

Settings settings_from_env(Settings built_in) {
  // An unset or empty variable keeps the built-in list. A value of just "," replaces it with an
  // empty one, and check() then fails with "no endpoint".
  if (const char* endpoints = std::getenv("ORVANE_UPDATER_ENDPOINTS"); endpoints && *endpoints) {
    built_in.endpoints.clear();
    for (auto part : split(endpoints, ','))
      if (!part.empty()) built_in.endpoints.emplace_back(part);
  }
  if (const char* key = std::getenv("ORVANE_UPDATER_PUBKEY"); key && *key) built_in.pubkey = key;
  // Unlike the other two, this variable counts even when empty: any value but "1" turns the
  // setting off.
  if (const char* loopback = std::getenv("ORVANE_UPDATER_ALLOW_LOOPBACK_HTTP"))
    built_in.allow_loopback_http = std::string_view(loopback) == "1";
  return built_in;
}

std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a), vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  // Numeric fields decide first, so 1.10.0 comes after 1.9.9 whatever their pre-releases are.
  if (auto c = std::tie(va->major, va->minor, va->patch) <=> std::tie(vb->major, vb->minor, vb->patch); c != 0)
    return c;
  // With equal numbers, 1.0.0-rc comes before 1.0.0.
  if (va->pre.empty() != vb->pre.empty())
    return va->pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  for (std::size_t i = 0; i < va->pre.size() && i < vb->pre.size(); ++i)
    if (auto c = compare_identifier(va->pre[i], vb->pre[i]); c != 0) return c;
  // When all shared identifiers are equal, the longer list is the later version: "rc" before
  // "rc.1". Two releases have empty lists and compare equal here.
  return va->pre.size() <=> vb->pre.size();
}

bool admitted_url(std::string_view url, bool allow_loopback_http) {
  if (url.starts_with("https://") && url.size() > 8) return true;
  if (!allow_loopback_http) return false;
  constexpr std::string_view kLoopback = "http://127.0.0.1";
  if (!url.starts_with(kLoopback)) return false;
  // The host must be the loopback address itself, with at most a port: not
  // "127.0.0.1.other", nor "127.0.0.1:1@other" (user information before another host).
  std::string_view rest = url.substr(kLoopback.size());
  // For ":8080/feed" the colon and the digits are removed and "/feed" is left, which passes; a
  // colon without digits is refused.
  if (rest.starts_with(':')) {
    rest.remove_prefix(1);
    const auto digits = rest.find_first_not_of("0123456789");
    const auto port_size = digits == std::string_view::npos ? rest.size() : digits;
    if (port_size == 0) return false;
    rest.remove_prefix(port_size);
  }
  return rest.empty() || rest.front() == '/';
}

// There are three outcomes: an error for an unusable feed, an empty optional when nothing is
// newer, or the update.
std::expected<std::optional<Update>, std::string> read_feed(std::string_view body, std::string_view running,
                                                            bool allow_loopback_http) {
  auto json = util::parse_strict(body);
  if (!json) return std::unexpected("feed: " + text_of(json.error()));
  auto feed = util::FieldReader::of(*json, "struct Feed");
  if (!feed) return std::unexpected("feed: " + text_of(feed.error()));
  auto version = feed->required<std::string>("version");
  auto notes = feed->optional<std::string>("notes");
  auto pub_date = feed->optional<std::string>("pub_date");
  auto platforms = feed->required<nlohmann::json>("platforms");
  if (!version || !notes || !pub_date || !platforms) return std::unexpected("feed: missing or mistyped field");
  auto order = compare_versions(*version, running);
  if (!order) return std::unexpected("feed: version is not a semantic version");
  // Equal and older versions end here, before the platform entry is read, so such a feed stays
  // valid even without a package for this platform.
  if (*order != std::strong_ordering::greater) return std::optional<Update>{};

  auto all = util::FieldReader::of(*platforms, "map Platforms");
  if (!all) return std::unexpected("feed: platforms is not an object");
  auto entry = all->optional<nlohmann::json>(kPlatform);
  // The outer test catches a failed read, the inner one an absent entry.
  if (!entry || !*entry) return std::unexpected("feed: no package for this platform");
  auto fields = util::FieldReader::of(**entry, "struct Platform");
  if (!fields) return std::unexpected("feed: platform entry is not an object");
  auto url = fields->required<std::string>("url");
  auto signature = fields->required<std::string>("signature");
  if (!url || !signature) return std::unexpected("feed: platform entry lacks url or signature");
  if (!admitted_url(*url, allow_loopback_http)) return std::unexpected("feed: package URL is not HTTPS");
  auto minisig = util::base64_decode(*signature);
  if (!minisig) return std::unexpected("feed: signature is not base64");
  return std::optional<Update>(Update{*version, *notes, *pub_date, *url, *minisig});
}

Updater::Updater(Settings settings, std::string running_version, std::shared_ptr<http::Client> client)
    : settings_(std::move(settings)), running_version_(std::move(running_version)), client_(std::move(client)) {}

// Each failing endpoint overwrites `last`, so the caller sees only the final reason. A valid feed
// offering nothing newer also ends the search.
runtime::Task<std::expected<std::optional<Update>, Failure>> Updater::check() {
  std::string last = "no endpoint";
  for (const auto& endpoint : settings_.endpoints) {
    if (!admitted_url(endpoint, settings_.allow_loopback_http)) {
      last = "endpoint is not HTTPS";
      continue;
    }
    http::Request request;
    request.url = endpoint;
    request.headers.push_back({"Accept", "application/json"});
    // Limits the feed body to 1,048,576 bytes.
    request.max_body_bytes = 1u << 20;
    auto response = co_await client_->send(std::move(request));
    if (!response) {
      last = text_of(response.error());
    } else if (response->status != 200) {
      last = "feed answered HTTP " + std::to_string(response->status);
    } else {
      auto update = read_feed(response->body, running_version_, settings_.allow_loopback_http);
      if (update) {
        std::lock_guard lock(mutex_);
        checked_ = *update;
        // Bytes verified for an earlier update must not be taken after a new check has replaced
        // it.
        verified_.reset();
        co_return *update;
      }
      last = update.error();
    }
    logging::warn(kUpdaterLogTarget, "更新源不可用，尝试下一个", {{"detail", last}});
  }
  std::lock_guard lock(mutex_);
  // With no usable feed the earlier find is forgotten, so download() refuses to start.
  checked_.reset();
  co_return std::unexpected(Failure{Step::Check, last});
}

runtime::Task<std::expected<void, Failure>> Updater::download(std::function<void(const DownloadEvent&)> on_event) {
  std::optional<Update> update;
  {
    std::lock_guard lock(mutex_);
    // The copy keeps the URL and signature of this download fixed even if check() replaces
    // checked_ meanwhile. Dropping verified_ at the start means a failed attempt leaves no older
    // bytes to take.
    update = checked_;
    verified_.reset();
  }
  if (!update) co_return std::unexpected(Failure{Step::Download, "no update was checked"});
  // Parsed before the request, so an unusable key fails without any transfer.
  auto key = util::minisign::parse_public_key_base64(settings_.pubkey);
  if (!key) co_return std::unexpected(Failure{Step::Download, key.error()});

  http::Request request;
  request.url = update->url;
  request.timeout = std::chrono::minutes(30);
  auto stream = co_await client_->open(std::move(request));
  if (!stream) co_return std::unexpected(Failure{Step::Download, text_of(stream.error())});
  if (stream->status() != 200)
    co_return std::unexpected(Failure{Step::Download, "package answered HTTP " + std::to_string(stream->status())});

  // Stays empty when Content-Length is absent or not a plain number; the early size test and the
  // completeness test are then skipped.
  std::optional<std::uint64_t> total;
  if (auto length = http::find_header(stream->headers(), "Content-Length")) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
    if (ec == std::errc() && end == length->data() + length->size()) total = value;
  }
  if (total && *total > kMaxPackageBytes) co_return std::unexpected(Failure{Step::Download, "package too large"});
  on_event(DownloadEvent{DownloadEventKind::Started, total});

  std::string bytes;
  for (;;) {
    auto chunk = co_await stream->next();
    if (!chunk) co_return std::unexpected(Failure{Step::Download, text_of(chunk.error())});
    // An empty inner optional marks the end of the body, while a read error is carried by the
    // outer value.
    if (!*chunk) break;
    // Tested before appending, so the buffer stays within the limit even when no length or a wrong
    // one was announced.
    if (bytes.size() + (*chunk)->size() > kMaxPackageBytes)
      co_return std::unexpected(Failure{Step::Download, "package too large"});
    bytes += **chunk;
    on_event(DownloadEvent{DownloadEventKind::Progress, (*chunk)->size()});
  }
  if (total && bytes.size() != *total) co_return std::unexpected(Failure{Step::Download, "package cut short"});
  // Finished means only that the bytes have arrived; verification follows, so the awaited result
  // decides success.
  on_event(DownloadEvent{DownloadEventKind::Finished, std::nullopt});

  auto verified = util::minisign::verify(*key, update->signature, bytes);
  if (!verified) co_return std::unexpected(Failure{Step::Verify, verified.error()});
  std::lock_guard lock(mutex_);
  // Reached only after the signature matched the whole buffer, so verified_ never holds unchecked
  // bytes.
  verified_ = std::move(bytes);
  co_return std::expected<void, Failure>{};
}

std::optional<std::string> Updater::take_verified_package() {
  std::lock_guard lock(mutex_);
  auto bytes = std::move(verified_);
  // Moving from an optional leaves it engaged with a moved-from string; the reset makes a second
  // call return none.
  verified_.reset();
  return bytes;
}

}  // namespace orvane::platform::updater

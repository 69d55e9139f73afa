/*
 * Turns a market entry's logo path into a data URL, going to the network when no cached file
 * exists. load_plugin_icon drives the rest: it normalises both paths, picks the MIME type, builds
 * the URL, then either reads the cache file or runs download, validation and caching in that
 * order. Failures come back as messages for the user, while an entry that is not eligible for an
 * icon is a success with an empty answer.
 */
#include "plugin_market/icons.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "http/client.hpp"
#include "http/content_length.hpp"
#include "http/github_endpoints.hpp"
#include "plugin_market/marketplace.hpp"
#include "plugin_market/paths.hpp"
#include "util/ascii.hpp"
#include "util/base64.hpp"
#include "util/file_read.hpp"
#include "util/sha256.hpp"
#include "util/system_error.hpp"
#include "util/tar_gz_reader.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace orvane::plugin_market {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIconTooLarge = "插件图标超过 2 MB 安全上限";

// A URL path segment: controls, space, non-ASCII and `"#<>?`{}/%` escaped.
std::string percent_encoded(std::string_view segment) {
  static constexpr std::string_view kEscaped = "\"#<>?`{}/%";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
    // The byte is unsigned here, so UTF-8 bytes compare as 0x80 and above and index kHex
    // correctly; a space becomes "%20" and a literal "%" becomes "%25".
    if (c <= 0x20 || c >= 0x7F || kEscaped.find(static_cast<char>(c)) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Splits at slashes before escaping, so separators survive while each piece is encoded. Empty and
// "." pieces are dropped: "./assets//a b.png" adds "/assets/a%20b.png".
void append_segments(std::string& url, std::string_view path) {
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view piece = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (piece.empty() || piece == ".") continue;
    url += '/';
    url += percent_encoded(piece);
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// An event-handler attribute: "on" and letters after a separator, white space
// allowed before "=".
bool has_event_attribute(std::string_view text) {
  // Expects lower-cased text. The search resumes one character after each hit, so a rejected "on"
  // does not hide a later one: "button=" is passed over because "t" comes before its "on", while "
  // onclick =" matches.
  for (std::size_t at = text.find("on"); at != std::string_view::npos; at = text.find("on", at + 1)) {
    if (at > 0 && !is_space(text[at - 1]) && text[at - 1] != '/' && text[at - 1] != '"' && text[at - 1] != '\'')
      continue;
    std::size_t i = at + 2;
    std::size_t letters = i;
    while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
    // A bare "on" with no letters after it is not taken as a handler name.
    if (i == letters) continue;
    while (i < text.size() && is_space(text[i])) ++i;
    if (i < text.size() && text[i] == '=') return true;
  }
  return false;
}


runtime::Task<Outcome<std::string>> download_icon(http::Client& client, std::string url) {
  http::Request request;
  request.url = std::move(url);
  request.headers = {{"User-Agent", "Orvane plugin icon cache"}};
  request.timeout = std::chrono::seconds(30);
  auto opening = client.open(std::move(request));
  auto opened = co_await std::move(opening);
  if (!opened) co_return failure("下载插件图标失败: " + opened.error().display());
  if (opened->status() < 200 || opened->status() > 299)
    co_return failure("下载插件图标失败: HTTP " + std::to_string(opened->status()));
  // A declared length over the limit is refused before any of the body is read; the loop below
  // covers bodies that declare no length.
  if (http::declares_more_than(opened->headers(), kMaxIconBytes)) co_return failure(std::string(kIconTooLarge));
  std::string bytes;
  // One byte past the limit is enough for the validation to refuse it.
  while (bytes.size() <= kMaxIconBytes) {
    auto chunk = co_await opened->next();
    if (!chunk) co_return failure("读取插件图标失败: " + chunk.error().display());
    if (!*chunk) break;
    bytes += **chunk;
  }
  // The last chunk may overshoot by any amount. Cutting to 2,097,153 bytes still leaves one too
  // many, so the validation refuses the icon instead of accepting a truncated one.
  if (bytes.size() > kMaxIconBytes + 1) bytes.resize(kMaxIconBytes + 1);
  co_return bytes;
}

Outcome<void> cache_icon(const fs::path& cache_file, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(cache_file.parent_path(), ec);
  if (ec) return failure("创建插件图标缓存失败: " + ec.message());
  // The temporary file sits in the target's own folder so that the rename stays on one file
  // system, and the UUID keeps parallel loads of one icon from writing to the same name.
  fs::path temp = cache_file.parent_path() / ("." + cache_file.filename().string() + "-" + util::new_uuid_v4() + ".tmp");
  if (auto written = util::write_new_file(temp, bytes, 0644); !written)
    return failure("写入插件图标缓存失败: " + written.error());
  fs::rename(temp, cache_file, ec);
  if (!ec) return {};
  // A second error code keeps the rename's error in ec for the message below.
  std::error_code ignored;
  fs::remove(temp, ignored);
  // Another load may have cached the same icon meanwhile.
  if (fs::is_regular_file(cache_file, ignored)) return {};
  return failure("提交插件图标缓存失败: " + ec.message());
}

}  // namespace

fs::path plugin_icon_cache_root(const fs::path& data_dir) { return data_dir / "plugin-market" / "icons"; }

// The extension is matched without regard to case, and "jpeg" shares the cache extension of "jpg":
// "assets/Logo.JPEG" gives image/jpeg and "jpg". A name such as ".png", with its only dot in
// front, has no extension and gives nothing.
std::optional<std::pair<std::string, std::string>> plugin_icon_mime(std::string_view logo_path) {
  std::string name(logo_path.substr(logo_path.rfind('/') == std::string_view::npos ? 0 : logo_path.rfind('/') + 1));
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = util::ascii_lower(std::string_view(name).substr(dot + 1));
  if (ext == "png") return std::pair<std::string, std::string>{"image/png", "png"};
  if (ext == "jpg" || ext == "jpeg") return std::pair<std::string, std::string>{"image/jpeg", "jpg"};
  if (ext == "webp") return std::pair<std::string, std::string>{"image/webp", "webp"};
  if (ext == "svg") return std::pair<std::string, std::string>{"image/svg+xml", "svg"};
  return std::nullopt;
}

// The size rule holds for each type; the content rules below apply to SVG, which is text and can
// carry script.
Outcome<void> validate_plugin_icon(std::string_view bytes, std::string_view mime) {
  if (bytes.empty() || bytes.size() > kMaxIconBytes) return failure("插件图标为空或超过 2 MB 安全上限");
  if (mime != "image/svg+xml") return {};
  if (!util::is_valid_utf8(bytes)) return failure("插件 SVG 图标不是有效 UTF-8");
  // has_event_attribute and the markers are written in lower case, so matching on this copy also
  // catches "<SCRIPT" and "OnLoad=".
  std::string text = util::ascii_lower(bytes);
  static constexpr std::string_view kActive[] = {"<script", "javascript:", "onload=", "onerror=", "<foreignobject",
                                                 "<iframe"};
  bool active = has_event_attribute(text) || std::any_of(std::begin(kActive), std::end(kActive), [&](auto marker) {
                  return text.find(marker) != std::string::npos;
                });
  if (active) return failure("插件 SVG 图标包含不可执行的活动内容");
  return {};
}

runtime::Task<Outcome<std::optional<std::string>>> load_plugin_icon(http::Client& client, fs::path data_dir,
                                                                   PluginMarketEntry entry) {
  using Answer = std::optional<std::string>;
  if (!entry.logo || !entry.source.official || entry.source.repository != kUpstreamRepository) co_return Answer{};
  auto logo = safe_slashed_path(*entry.logo);
  if (!logo) co_return failure(std::move(logo.error()));
  auto mime = plugin_icon_mime(*logo);
  if (!mime) co_return failure("插件图标格式不受支持: " + *entry.logo);
  auto plugin_path = safe_slashed_path(entry.source.plugin_path);
  if (!plugin_path) co_return failure(std::move(plugin_path.error()));

  // The finished URL is both the download address and the cache key. It contains the commit, so an
  // entry pinned to a new commit gets a new cache file and old ones need no invalidation.
  std::string url = http::github_endpoints().raw + "/" + std::string(kUpstreamRepository);
  append_segments(url, entry.source.commit);
  append_segments(url, *plugin_path);
  append_segments(url, *logo);
  fs::path cache_file = plugin_icon_cache_root(data_dir) / (util::sha256_hex(url) + "." + mime->second);

  std::string bytes;
  std::error_code ec;
  if (fs::is_regular_file(cache_file, ec)) {
    auto cached = util::read_whole_file(cache_file);
    if (!cached) co_return failure("读取插件图标缓存失败: " + util::last_system_error().message());
    bytes = std::move(*cached);
  } else {
    auto downloading = download_icon(client, url);
    auto downloaded = co_await std::move(downloading);
    if (!downloaded) co_return failure(std::move(downloaded.error()));
    // Checked before caching, so a refused download leaves no file that later loads would pick up.
    if (auto valid = validate_plugin_icon(*downloaded, mime->first); !valid) co_return failure(std::move(valid.error()));
    if (auto cached = cache_icon(cache_file, *downloaded); !cached) co_return failure(std::move(cached.error()));
    bytes = std::move(*downloaded);
  }
  // Needed for the cached branch, where the bytes come from disk and may differ from what was once
  // checked.
  if (auto valid = validate_plugin_icon(bytes, mime->first); !valid) co_return failure(std::move(valid.error()));
  co_return Answer("data:" + mime->first + ";base64," + util::base64_encode(bytes));
}

}  // namespace orvane::plugin_market

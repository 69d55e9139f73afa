/*
 * Rebuilds a web URL piece by piece: normalize_web_url has libcurl parse the text, reads the
 * components back through part and joins them again in URL order. The scheme is checked before the
 * host is read, so other schemes end early. User, password, path, query and fragment pass through
 * encoded, each with the set for its place, since a character such as ? is plain text in a
 * fragment but a delimiter in a path.
 */
#include "tools/builtins/web_url.hpp"
#include "util/ascii.hpp"

#include <curl/curl.h>
#include <idn2.h>

#include <algorithm>
#include <memory>

namespace orvane::tools::builtins {

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// The encode sets, beyond C0 controls and bytes above 0x7E.
constexpr std::string_view kFragmentSet = " \"<>`";
constexpr std::string_view kQuerySet = " \"#<>'";  // the special-scheme query set
constexpr std::string_view kPathSet = " \"#<>?^`{}";
constexpr std::string_view kUserinfoSet = " \"#<>?^`{}/:;=@[\\]|";

// The flags are 0, so percent escapes come back undecoded. A component the URL lacks makes
// curl_url_get fail, which gives nullopt here. The string curl hands out must be released with
// curl_free once copied.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

// The % sign is in none of the sets, so an escape already in the text stays: %20 does not become
// %2520. A space, 0x20, turns into %20, and the two UTF-8 bytes of é into %C3%A9.
std::string encoded(std::string_view text, std::string_view set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E || set.find(c) != std::string_view::npos) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> normalize_web_url(std::string_view url) {
  // c_str() below ends at the first NUL, so the rest of such a text would be dropped silently.
  if (url.find('\0') != std::string_view::npos) return std::nullopt;
  UrlHandle handle(curl_url());
  if (!handle) return std::nullopt;
  std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK) return std::nullopt;

  auto scheme = part(handle.get(), CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  *scheme = util::ascii_lower(std::move(*scheme));
  if (*scheme != "http" && *scheme != "https") return std::nullopt;
  auto host = part(handle.get(), CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  // Straight from UTF-8: libcurl's own conversion goes through the locale.
  if (std::ranges::any_of(*host, [](unsigned char c) { return c >= 0x80; })) {
    char* ascii = nullptr;
    if (idn2_to_ascii_8z(host->c_str(), &ascii, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT) != IDN2_OK) return std::nullopt;
    *host = ascii;
    idn2_free(ascii);
  }

  std::string out = *scheme + "://";
  auto user = part(handle.get(), CURLUPART_USER).value_or("");
  auto password = part(handle.get(), CURLUPART_PASSWORD).value_or("");
  if (!user.empty() || !password.empty()) {
    out += encoded(user, kUserinfoSet);
    if (!password.empty()) out += ":" + encoded(password, kUserinfoSet);
    out += "@";
  }
  out += util::ascii_lower(std::move(*host));
  if (auto port = part(handle.get(), CURLUPART_PORT)) {
    // A port is dropped only under its own scheme: http with 443 keeps :443.
    const bool is_default = (*scheme == "http" && *port == "80") || (*scheme == "https" && *port == "443");
    if (!is_default) out += ":" + *port;
  }
  auto path = part(handle.get(), CURLUPART_PATH).value_or("");
  out += path.empty() ? "/" : encoded(path, kPathSet);
  if (auto query = part(handle.get(), CURLUPART_QUERY)) out += "?" + encoded(*query, kQuerySet);
  if (auto fragment = part(handle.get(), CURLUPART_FRAGMENT)) out += "#" + encoded(*fragment, kFragmentSet);
  return out;
}

}  // namespace orvane::tools::builtins

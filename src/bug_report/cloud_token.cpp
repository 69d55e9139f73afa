/*
 * Builds JSON POST requests to the configured base URL and decides, from the text of that URL
 * alone, whether they get an Authorization header. cloud_json_post asks device_token_for, which
 * needs both a stored token and a yes from may_carry_device_token. No name is resolved on the way.
 */
#include "bug_report/cloud_token.hpp"

#include <cctype>
#include <charconv>

namespace orvane::bug_report {

namespace {

// Only `text` is folded, so `prefix` must already be lower-case.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

bool is_ipv4_loopback(std::string_view host) {
  int parts = 0;
  int first = -1;
  while (!host.empty()) {
    auto dot = host.find('.');
    auto piece = host.substr(0, dot);
    int value = -1;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (piece.empty() || ec != std::errc{} || end != piece.data() + piece.size() || value > 255) return false;
    if (parts == 0) first = value;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
    if (host.empty()) return false;
  }
  return parts == 4 && first == 127;
}

}  // namespace

bool may_carry_device_token(std::string_view base_url) {
  if (starts_with_ci(base_url, "https://")) return true;
  if (!starts_with_ci(base_url, "http://")) return false;
  std::string_view authority = base_url.substr(7);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // What precedes the last "@" is user information, not the host: "localhost@other" is judged by
  // "other".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  // An IPv6 literal has colons of its own, so it must be handled before the port is cut off at the
  // first colon.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    return host == "::1";
  }
  host = authority.substr(0, authority.find(':'));
  std::string lower(host);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "localhost" || is_ipv4_loopback(lower);
}

std::optional<std::string> device_token_for(const config::settings::AppSettings& settings) {
  if (!settings.device_token || !may_carry_device_token(settings.orvane_proxy_url)) return std::nullopt;
  return settings.device_token;
}

http::Request cloud_json_post(const config::settings::AppSettings& settings, std::string_view path,
                              std::chrono::milliseconds timeout, const nlohmann::json& body) {
  http::Request request;
  request.method = "POST";
  request.url = settings.orvane_proxy_url + std::string(path);
  request.timeout = timeout;
  request.headers.push_back({"Content-Type", "application/json"});
  if (auto token = device_token_for(settings)) request.headers.push_back({"Authorization", "Bearer " + *token});
  // Without the replace handler, dump would throw on invalid UTF-8 in a string.
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return request;
}

}  // namespace orvane::bug_report

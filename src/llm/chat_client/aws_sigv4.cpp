/*
 * Finds AWS credentials and a region, and signs HTTP requests with Signature Version 4.
 * Credentials come from the environment or else from the shared files, and the region preferably
 * from the endpoint's host. Signing reduces the request to a canonical text, hashes it and signs
 * the hash with a key derived from the secret, so method, URL, signed headers and body must be
 * final beforehand; a later change invalidates the signature.
 */
#include "llm/chat_client/aws_sigv4.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <vector>

#include "util/sha256.hpp"

namespace orvane::llm::chat_client::aws {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Also strips a carriage return, which `getline` leaves at the end of lines in files with Windows
// line endings.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// The keys of one section of an INI-style AWS file.
std::map<std::string, std::string> read_section(const std::string& path, std::string_view section) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  // An unreadable file looks the same as a missing section: an empty map, which lets the
  // credential search go on.
  if (!in) return out;
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    auto t = trim(line);
    if (t.empty() || t.front() == '#' || t.front() == ';') continue;
    if (t.front() == '[') {
      // Blanks inside the brackets are ignored, so "[ default ]" matches "default". Any other line
      // starting with a bracket ends the current section.
      inside = t.size() >= 2 && t.back() == ']' && trim(std::string_view(t).substr(1, t.size() - 2)) == section;
      continue;
    }
    if (!inside) continue;
    // Splits at the first equals sign only, so a value may itself contain "=".
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    out[trim(std::string_view(t).substr(0, eq))] = trim(std::string_view(t).substr(eq + 1));
  }
  return out;
}

// Id and secret count only as a pair, both present and not empty; the session token is optional.
std::optional<Credentials> from_section(const std::map<std::string, std::string>& s) {
  auto id = s.find("aws_access_key_id");
  auto secret = s.find("aws_secret_access_key");
  if (id == s.end() || secret == s.end() || id->second.empty() || secret->second.empty()) return std::nullopt;
  Credentials c{id->second, secret->second, std::nullopt};
  if (auto token = s.find("aws_session_token"); token != s.end() && !token->second.empty()) c.session_token = token->second;
  return c;
}

// The variable, when set, is the full path and needs no HOME. An empty result means there is no
// place to look.
std::string home_file(const char* override_env, std::string_view name) {
  if (auto v = env(override_env); !v.empty()) return v;
  auto home = env("HOME");
  if (home.empty()) return {};
  return home + "/.aws/" + std::string(name);
}

std::string lower(std::string_view s) {
  std::string out(s);
  // Goes through unsigned char because `tolower` is undefined for negative values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Decodes "%41" to "A"; an incomplete or non-hex escape such as "%4" at the end is kept as it
// stands, and "+" is not turned into a blank.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

struct UrlParts {
  std::string host, path, query;
};

UrlParts split_url(std::string_view url) {
  UrlParts parts;
  auto scheme = url.find("://");
  auto rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  auto slash = rest.find_first_of("/?");
  parts.host = std::string(rest.substr(0, slash));
  // User information before "@" is not part of the Host header, so it must not be signed as such.
  if (auto at = parts.host.rfind('@'); at != std::string::npos) parts.host.erase(0, at + 1);
  if (slash == std::string_view::npos) {
    parts.path = "/";
    return parts;
  }
  auto tail = rest.substr(slash);
  auto q = tail.find('?');
  parts.path = std::string(tail.substr(0, q));
  if (parts.path.empty()) parts.path = "/";
  if (q != std::string_view::npos) parts.query = std::string(tail.substr(q + 1));
  return parts;
}

std::string canonical_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    auto amp = query.find('&', start);
    auto item = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!item.empty()) {
      auto eq = item.find('=');
      auto name = percent_decode(item.substr(0, eq));
      auto value = eq == std::string_view::npos ? std::string() : percent_decode(item.substr(eq + 1));
      // Decoding before encoding brings both spellings of a character to one form and avoids
      // encoding an escape twice: "b=2&a=%7e" ends up as "a=~&b=2". A name without "=" gets an
      // empty value.
      pairs.emplace_back(uri_encode(name, false), uri_encode(value, false));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  // The order is that of the encoded names, then the encoded values, so sorting has to follow the
  // encoding.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [n, v] : pairs) {
    if (!out.empty()) out += '&';
    out += n + "=" + v;
  }
  return out;
}

}  // namespace

std::string uri_encode(std::string_view text, bool keep_slash) {
  std::string out;
  for (unsigned char c : text) {
    // Only the unreserved characters stay; other bytes become uppercase hex. "a/b c" gives
    // "a/b%20c" with `keep_slash` and "a%2Fb%20c" without.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) out.push_back(static_cast<char>(c));
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// The first source with both id and secret wins, and its token is taken from that same source, so
// parts of different credentials are not mixed.
std::optional<Credentials> default_credential_chain() {
  auto id = env("AWS_ACCESS_KEY_ID");
  auto secret = env("AWS_SECRET_ACCESS_KEY");
  if (!id.empty() && !secret.empty()) {
    Credentials c{id, secret, std::nullopt};
    if (auto token = env("AWS_SESSION_TOKEN"); !token.empty()) c.session_token = token;
    return c;
  }
  auto profile = env("AWS_PROFILE");
  if (profile.empty()) profile = "default";
  if (auto file = home_file("AWS_SHARED_CREDENTIALS_FILE", "credentials"); !file.empty())
    if (auto c = from_section(read_section(file, profile))) return c;
  if (auto file = home_file("AWS_CONFIG_FILE", "config"); !file.empty()) {
    // The config file prefixes profile names: "dev" stands under "[profile dev]" there but under
    // "[dev]" in the credentials file. Only "default" is written alike in both.
    auto section = profile == "default" ? std::string("default") : "profile " + profile;
    if (auto c = from_section(read_section(file, section))) return c;
  }
  return std::nullopt;
}

// The host comes before the environment because the signature must name the region that receives
// the call: "bedrock-runtime.eu-west-1.amazonaws.com" gives "eu-west-1" whatever AWS_REGION says.
std::string region_for(std::string_view url) {
  auto host = split_url(url).host;
  for (std::string_view prefix : {"bedrock-runtime-fips.", "bedrock-runtime."}) {
    if (!host.starts_with(prefix)) continue;
    auto rest = std::string_view(host).substr(prefix.size());
    auto dot = rest.find('.');
    if (dot != std::string_view::npos && dot > 0) return std::string(rest.substr(0, dot));
  }
  if (auto r = env("AWS_REGION"); !r.empty()) return r;
  if (auto r = env("AWS_DEFAULT_REGION"); !r.empty()) return r;
  return "us-east-1";
}

// Appends headers without replacing existing ones, so run it once per request, after the caller's
// own headers are set.
void sign_request(http::Request& request, const Credentials& credentials, std::string_view region,
                  std::string_view service, std::chrono::system_clock::time_point now) {
  // Without rounding down to whole seconds the formatter would print fractions, which the
  // timestamp format does not allow.
  auto amz_date = fmt::format("{:%Y%m%dT%H%M%SZ}", std::chrono::floor<std::chrono::seconds>(now));
  auto date = amz_date.substr(0, 8);
  auto url = split_url(request.url);
  // Date and token are added before the headers are collected below, so the signature covers them.
  request.headers.push_back({"X-Amz-Date", amz_date});
  if (credentials.session_token) request.headers.push_back({"X-Amz-Security-Token", *credentials.session_token});

  // The map gives the order by lowercase name that the canonical form demands. The host is entered
  // by hand, taken from the URL.
  std::map<std::string, std::string> headers{{"host", url.host}};
  for (const auto& h : request.headers) {
    auto name = lower(h.name);
    auto value = trim(h.value);
    auto [it, fresh] = headers.emplace(name, value);
    // Repeated headers become one entry in their sending order: "a" and "b" give "a,b".
    if (!fresh) it->second += "," + value;
  }
  std::string canonical_headers, signed_headers;
  for (const auto& [name, value] : headers) {
    canonical_headers += name + ":" + value + "\n";
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }
  // Services other than S3 sign the path encoded once more than it is sent.
  auto canonical_request = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, uri_encode(url.path, true),
                                       canonical_query(url.query), canonical_headers, signed_headers,
                                       util::sha256_hex(request.body));
  // Binds the signature to one day, region and service; the same text is hashed into the signature
  // and sent in the Authorization header.
  auto scope = fmt::format("{}/{}/{}/aws4_request", date, region, service);
  auto string_to_sign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amz_date, scope, util::sha256_hex(canonical_request));
  // Each derived key is the raw digest bytes, not their hex text; only the final signature is
  // written in hex.
  auto as_text = [](const util::Sha256Digest& d) { return std::string(d.begin(), d.end()); };
  auto k_date = as_text(util::hmac_sha256("AWS4" + credentials.secret_access_key, date));
  auto k_region = as_text(util::hmac_sha256(k_date, region));
  auto k_service = as_text(util::hmac_sha256(k_region, service));
  auto k_signing = as_text(util::hmac_sha256(k_service, "aws4_request"));
  auto signature = util::hmac_sha256_hex(k_signing, string_to_sign);
  // Added last, as the signature cannot cover the header that carries it.
  request.headers.push_back({"Authorization", fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                                          credentials.access_key_id, scope, signed_headers, signature)});
}

}  // namespace orvane::llm::chat_client::aws

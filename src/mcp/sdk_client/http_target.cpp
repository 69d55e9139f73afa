/*
 * Turns the text of a remote MCP URL into a normalised URL plus a checked address list, and sorts
 * out which later HTTP failures deserve another try. resolve_http_target drives the path:
 * validate_http_url parses and normalises, the resolver runs on the blocking executor, and the
 * sorted answer must pass validate_resolved_http_addresses before a target exists. A caller then
 * takes pinned() from that target, so the connection uses the addresses that were checked. The
 * functions share no state. Header conversion and the retry test stand apart from that path and
 * are called by the transports and the client.
 */
#include "mcp/sdk_client/http_target.hpp"

#include <idn2.h>
#include <netdb.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include <boost/asio/post.hpp>

#include "mcp/sdk_client/curl_url.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/timer.hpp"
#include "util/ascii.hpp"

namespace orvane::mcp::sdk_client {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

OrvaneError invalid(std::string text) { return OrvaneError::validation(std::move(text)); }

bool in_v4(const asio::ip::address_v4& a, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a.to_uint() & mask) == (net & mask);
}

// Each octet is widened to unsigned before the shift: 192 << 24 does not fit in a signed int.
constexpr std::uint32_t v4(int a, int b, int c, int d) {
  return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | std::uint32_t(d);
}

bool public_v4(const asio::ip::address_v4& a) {
  struct Net {
    std::uint32_t net;
    int bits;
  };
  // Private, shared, loopback, link-local, documentation, benchmarking, multicast and reserved
  // ranges. An address inside one of them is not public, so an https host that resolves there is
  // refused.
  static constexpr Net kBlocked[] = {
      {v4(0, 0, 0, 0), 8},      {v4(10, 0, 0, 0), 8},    {v4(100, 64, 0, 0), 10}, {v4(127, 0, 0, 0), 8},
      {v4(169, 254, 0, 0), 16}, {v4(172, 16, 0, 0), 12}, {v4(192, 0, 0, 0), 24},  {v4(192, 0, 2, 0), 24},
      {v4(192, 88, 99, 0), 24}, {v4(192, 168, 0, 0), 16}, {v4(198, 18, 0, 0), 15}, {v4(198, 51, 100, 0), 24},
      {v4(203, 0, 113, 0), 24}, {v4(224, 0, 0, 0), 4},    {v4(240, 0, 0, 0), 4},
  };
  return std::ranges::none_of(kBlocked, [&](const Net& n) { return in_v4(a, n.net, n.bits); });
}

// Walks the prefix byte by byte and masks the last one when the length is not a multiple of 8.
// With {0x20, 0x01, 0x00} and 23 bits the steps take 8, 8 and 7 bits; the third mask is 0xFE, so a
// third byte of 0x01 still matches and 0x02 does not.
bool in_v6(const asio::ip::address_v6::bytes_type& b, std::initializer_list<unsigned> prefix, int bits) {
  int i = 0;
  for (unsigned byte : prefix) {
    int take = std::min(8, bits - i * 8);
    if (take <= 0) break;
    unsigned mask = (0xFFu << (8 - take)) & 0xFFu;
    if ((b[i] & mask) != (byte & mask)) return false;
    ++i;
  }
  return true;
}

bool is_loopback(const asio::ip::address& a) {
  if (a.is_v4()) return in_v4(a.to_v4(), v4(127, 0, 0, 0), 8);
  const auto v6 = a.to_v6();
  if (v6.is_loopback()) return true;
  return v6.is_v4_mapped() && in_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6), v4(127, 0, 0, 0), 8);
}

// The characters HTTP allows in a header name; an empty name fails. The lambda takes unsigned char
// because std::isalnum is undefined for negative values.
bool is_token(std::string_view text) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::ranges::all_of(text, [](unsigned char c) {
    return std::isalnum(c) || kExtra.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// Rejects control characters, CR and LF among them, which could otherwise end the header line and
// begin another. Tab, bytes from 0x80 up and an empty value pass.
bool is_header_value(std::string_view text) {
  return std::ranges::none_of(text, [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
}

}  // namespace

std::optional<http::PinnedHost> ResolvedHttpTarget::pinned() const {
  boost::system::error_code not_literal;
  asio::ip::make_address(host, not_literal);
  // make_address does not parse a bracketed IPv6 host, so the bracket is tested separately from
  // the literal check.
  if (host.starts_with('[') || !not_literal) return std::nullopt;
  http::PinnedHost pin{host, url.port, {}};
  for (const auto& ep : addresses) pin.addresses.push_back(ep.address().to_string());
  return pin;
}

Result<ParsedHttpUrl> validate_http_url(const std::string& text) {
  CurlUrl url;
  if (!url.handle) return fail(OrvaneError::internal("curl_url"));
  // Unknown schemes are let through the parser here so that the scheme check below can refuse them
  // with its own message.
  auto rc = curl_url_set(url.handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return fail(invalid("invalid remote MCP URL: " + std::string(curl_url_strerror(rc))));
  // has() reports a password even if its text is empty, which get() could not tell from an absent
  // one.
  if (!url.get(CURLUPART_USER).empty() || url.has(CURLUPART_PASSWORD))
    return fail(invalid("remote MCP URL must not contain credentials"));
  // Searches the raw text, so a bare trailing '#' with nothing behind it is refused too.
  if (text.find('#') != std::string::npos) return fail(invalid("remote MCP URL must not contain a fragment"));
  const std::string scheme = util::ascii_lower(url.get(CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") return fail(invalid("remote MCP URL must use HTTP or HTTPS"));
  curl_url_set(url.handle, CURLUPART_SCHEME, scheme.c_str(), 0);
  std::string host = url.get(CURLUPART_HOST);
  if (host.empty()) return fail(invalid("remote MCP URL must contain a host and port"));
  // A host with non-ASCII bytes is converted to its ASCII form, for example bücher.example to
  // xn--bcher-kva.example. The result is copied into host before libidn2's buffer is freed.
  if (std::ranges::any_of(host, [](unsigned char c) { return c >= 0x80; })) {
    char* ascii = nullptr;
    int idn = idn2_to_ascii_8z(host.c_str(), &ascii, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (idn != IDN2_OK) return fail(invalid("invalid remote MCP URL: " + std::string(idn2_strerror(idn))));
    host = ascii;
    idn2_free(ascii);
  }
  host = util::ascii_lower(host);
  // The normalised host goes back into the handle, so the URL text returned below and the host
  // field agree.
  curl_url_set(url.handle, CURLUPART_HOST, host.c_str(), 0);
  // Asks for the scheme's default when the URL names no port: https without one yields 443. The
  // explicit default is dropped from the text further down, but the port field keeps the number.
  const std::string port_text = url.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  std::uint16_t port = 0;
  if (port_text.empty() ||
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port).ec != std::errc{})
    return fail(invalid("remote MCP URL must contain a host and port"));
  // Default ports are left out of the text, as a browser writes the URL.
  if ((scheme == "http" && port == 80) || (scheme == "https" && port == 443))
    curl_url_set(url.handle, CURLUPART_PORT, nullptr, 0);
  return ParsedHttpUrl{url.get(CURLUPART_URL), scheme, host, port};
}

std::expected<std::vector<tcp::endpoint>, std::string> system_resolver(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Restricting the socket type keeps getaddrinfo from listing an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
    return std::unexpected(std::string(gai_strerror(rc)));
  std::vector<tcp::endpoint> out;
  // The raw socket address is copied whole, so the port set through the service string comes
  // along. Other families are skipped; if nothing is left, the empty list is refused by the
  // address check.
  for (auto* ai = found; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      tcp::endpoint ep;
      std::memcpy(ep.data(), ai->ai_addr, sizeof(sockaddr_in));
      out.push_back(ep);
    } else if (ai->ai_family == AF_INET6) {
      tcp::endpoint ep(asio::ip::address_v6(), 0);
      std::memcpy(ep.data(), ai->ai_addr, sizeof(sockaddr_in6));
      out.push_back(ep);
    }
  }
  ::freeaddrinfo(found);
  return out;
}

runtime::Task<Result<ResolvedHttpTarget>> resolve_http_target(std::string text, const ResolverContext& context) {
  auto url = validate_http_url(text);
  if (!url) co_return fail(url.error());
  if (url->host.empty()) co_return fail(invalid("remote MCP URL has no host"));
  if (url->port == 0) co_return fail(invalid("remote MCP URL has no port"));
  std::string lookup = url->host;
  // The resolver takes an IPv6 literal without its brackets, while the target's host keeps them.
  if (lookup.starts_with('[') && lookup.ends_with(']')) lookup = lookup.substr(1, lookup.size() - 2);

  // The lookup runs detached on the blocking pool; a time-out abandons it.
  using Answer = std::expected<std::vector<tcp::endpoint>, std::string>;
  auto [sender, receiver] = runtime::Oneshot<Answer>::create();
  // The job captures its own copies of resolver, host and port, because it may still be running
  // after a time-out has ended this coroutine.
  asio::post(context.blocking, [resolve = context.resolve, lookup, port = url->port,
                                sender = std::make_shared<runtime::Oneshot<Answer>::Sender>(std::move(sender))]() {
    sender->send(resolve(lookup, port));
  });
  // Three layers to unwrap in order: the time-out, a sender dropped without an answer, and the
  // resolver's own error.
  auto answer = co_await runtime::with_timeout(receiver.receive(), context.timeout);
  if (!answer) co_return fail(OrvaneError::timeout("remote MCP DNS resolution timed out"));
  if (!*answer) co_return fail(OrvaneError::internal("remote MCP DNS failed: lookup abandoned"));
  auto& resolved = **answer;
  if (!resolved) co_return fail(invalid("remote MCP DNS failed: " + resolved.error()));
  auto addresses = std::move(*resolved);
  std::ranges::sort(addresses, [](const tcp::endpoint& a, const tcp::endpoint& b) {
    if (a.address().is_v4() != b.address().is_v4()) return a.address().is_v4();
    if (a.address() != b.address()) return a.address() < b.address();
    return a.port() < b.port();
  });
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  if (auto checked = validate_resolved_http_addresses(*url, addresses); !checked) co_return fail(checked.error());
  // Copied before *url is moved into the result.
  std::string host = url->host;
  co_return ResolvedHttpTarget{std::move(*url), std::move(host), std::move(addresses)};
}

Result<void> validate_resolved_http_addresses(const ParsedHttpUrl& url, const std::vector<tcp::endpoint>& addresses) {
  const bool https = url.scheme == "https";
  // The empty test is needed because all_of is true for an empty list. One address of the wrong
  // sort fails the whole set, so a name with a public and a private address is not usable over
  // https.
  const bool ok = !addresses.empty() && (url.scheme == "https" || url.scheme == "http") &&
                  std::ranges::all_of(addresses, [&](const tcp::endpoint& ep) {
                    return https ? is_public_ip(ep.address()) : is_loopback(ep.address());
                  });
  if (!ok) return fail(invalid("remote MCP DNS resolved to an unsafe or mixed address set"));
  return {};
}

bool is_public_ip(const asio::ip::address& address) {
  if (address.is_v4()) return public_v4(address.to_v4());
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return public_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  const auto b = v6.to_bytes();
  // Only 2000::/3 can pass: a first byte of 0x3F masked with 0xE0 gives 0x20. That alone excludes
  // ::1, link-local and unique local addresses; the exceptions below are cut out of what remains.
  if (!in_v6(b, {0x20}, 3)) return false;
  return !(in_v6(b, {0x20, 0x01, 0x00}, 23) || in_v6(b, {0x20, 0x01, 0x0d, 0xb8}, 32) || in_v6(b, {0x20, 0x02}, 16) ||
           in_v6(b, {0x3f, 0xfe}, 16) || in_v6(b, {0x3f, 0xff}, 20));
}

bool is_retryable_http_transport_error(const TransportError& error) {
  // An error without HTTP detail, such as a full send queue, is final.
  if (!error.http) return false;
  using Kind = HttpTransportError::Kind;
  switch (error.http->kind) {
    case Kind::Io:
    case Kind::UnexpectedEof:
    case Kind::Connect:
    case Kind::Timeout:
    case Kind::Send:
      return true;
    case Kind::Status: {
      constexpr int kTransient[] = {408, 429, 500, 502, 503, 504};
      return std::ranges::find(kTransient, error.http->status) != std::end(kTransient);
    }
    case Kind::UnexpectedResponse:
      // Here the status is available only as the start of the text, "HTTP 503: ..." for instance.
      // The codes repeat kTransient above, so a change to one list belongs in both.
      for (int code : {408, 429, 500, 502, 503, 504})
        if (error.http->text.starts_with("HTTP " + std::to_string(code) + ":")) return true;
      return false;
    default:
      return false;
  }
}

Result<http::Headers> convert_configured_headers(const StringMap& headers) {
  http::Headers out;
  for (const auto& [name, value] : headers) {
    if (!is_token(name)) return fail(OrvaneError::security_violation("MCP HTTP header name rejected"));
    if (!is_header_value(value)) return fail(OrvaneError::security_violation("MCP HTTP header value rejected"));
    // The map's keys differ by case, HTTP names do not. X-Team = a and x-team = b yield one
    // header: the first spelling in map order, X-Team, with the later value, b.
    auto same = std::ranges::find_if(out, [&](const http::Header& h) { return util::ascii_lower(h.name) == util::ascii_lower(name); });
    if (same != out.end()) same->value = value;
    else out.push_back({name, value});
  }
  return out;
}

}  // namespace orvane::mcp::sdk_client

// The policy a remote MCP URL passes before any connection: a plain http or
// https URL without credentials or fragment; its host resolved once (30 s);
// https only to public addresses, http only to loopback, a mixed set refused.
// The validated addresses are then pinned on the HTTP client (no proxy, no
// redirects), so a later DNS answer cannot move the connection.
// URL parsing is libcurl's URL API with IDNA by libidn2 (UTS #46,
// non-transitional); see validate_http_url for where it differs from WHATWG.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "http/client.hpp"
#include "mcp/records.hpp"
#include "mcp/sdk_client/service.hpp"
#include "runtime/runtime.hpp"

namespace orvane::mcp::sdk_client {

struct ParsedHttpUrl {
  std::string text;    // the whole normalised URL
  std::string scheme;  // "http" or "https"
  std::string host;    // as written in the URL (an IPv6 literal in brackets)
  std::uint16_t port = 0;  // given, or the scheme's default
};

struct ResolvedHttpTarget {
  ParsedHttpUrl url;
  std::string host;
  std::vector<boost::asio::ip::tcp::endpoint> addresses;  // sorted, no duplicates

  // The pin for the HTTP client; none for an address literal, which is not looked up.
  std::optional<http::PinnedHost> pinned() const;
};

// Blocking lookup of a host name (no brackets) for a port; the error is the
// resolver's own text. Tests pass their own.
using HostResolver =
    std::function<std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string>(const std::string&, std::uint16_t)>;
std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string> system_resolver(const std::string& host,
                                                                                       std::uint16_t port);

struct ResolverContext {
  boost::asio::any_io_executor blocking;  // where the lookup runs
  HostResolver resolve = system_resolver;
  std::chrono::milliseconds timeout{30000};
};

// Differences from the WHATWG URL rules: parsing is libcurl's (RFC 3986
// based), so backslashes are not read as slashes, tabs and newlines inside the
// text are refused rather than removed, and IPv4 hosts in shorthand, octal or
// hexadecimal forms are taken as names rather than addresses.
Result<ParsedHttpUrl> validate_http_url(const std::string& text);
runtime::Task<Result<ResolvedHttpTarget>> resolve_http_target(std::string text, const ResolverContext& context);
Result<void> validate_resolved_http_addresses(const ParsedHttpUrl& url,
                                              const std::vector<boost::asio::ip::tcp::endpoint>& addresses);
bool is_public_ip(const boost::asio::ip::address& address);
bool is_retryable_http_transport_error(const TransportError& error);
// The configured extra headers as request headers; names compared without case.
Result<http::Headers> convert_configured_headers(const StringMap& headers);

}  // namespace orvane::mcp::sdk_client

/*
 * Checks what happens to a remote MCP address before a connection is made, and how failures are
 * sorted afterwards. URL text is validated and normalized, its host is resolved through a
 * replaceable resolver, and the resulting address set must fit the scheme as a whole. The resolver
 * runs on a thread pool while a manual loop drives the coroutine. The last test covers configured
 * headers and which transport errors may be retried.
 */
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "mcp/sdk_client/http_target.hpp"
#include "mcp/sdk_client/streamable_http.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_harness.hpp"

namespace orvane::mcp::sdk_client {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::tcp;

TEST(McpHttpTarget, PublicAddresses) {
  const std::pair<std::string_view, bool> cases[] = {
      {"100.64.0.1", false},          {"100.127.255.254", false}, {"100.63.255.255", true},   {"100.128.0.0", true},
      {"172.16.0.1", false},          {"172.31.255.255", false},  {"172.15.0.1", true},       {"172.32.0.1", true},
      {"8.8.8.8", true},              {"0.0.0.0", false},         {"255.255.255.255", false}, {"198.19.1.1", false},
      {"::ffff:8.8.8.8", true},       {"::ffff:10.1.2.3", false}, {"2001:4860:4860::8888", true},
      {"2001:db8::1", false},         {"2001:0:1::1", false},     {"2002:c000:204::1", false}, {"fd00::1", false},
      {"::1", false},                 {"fe80::1", false},         {"64:ff9b::808:808", false}, {"3fff::1", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_public_ip(make_address(std::string(text))), expected) << text;
}

TEST(McpHttpTarget, UrlChecks) {
  // A bare # with nothing behind it already counts as a fragment.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"http://u:p@127.0.0.1/", "remote MCP URL must not contain credentials"},
      {"http://127.0.0.1/mcp#", "remote MCP URL must not contain a fragment"},
      {"ftp://127.0.0.1/x", "remote MCP URL must use HTTP or HTTPS"},
      {"ws://127.0.0.1/x", "remote MCP URL must use HTTP or HTTPS"},
  };
  for (const auto& [url, error] : refused) {
    auto parsed = validate_http_url(std::string(url));
    ASSERT_FALSE(parsed) << url;
    // display() puts the error category in front of the message; detail(), used elsewhere here, is
    // the message alone.
    EXPECT_EQ(parsed.error().display(), "业务校验失败: " + std::string(error));
  }
  EXPECT_TRUE(validate_http_url("not a url").error().detail().starts_with("invalid remote MCP URL: "));

  // Normalizing lowers the scheme, turns the host into its ASCII form and drops the default port
  // from the text. The port field still says 443.
  auto idn = validate_http_url("HTTPS://Bücher.Example:443/mcp?x=1");
  ASSERT_TRUE(idn) << idn.error().display();
  EXPECT_EQ(idn->text, "https://xn--bcher-kva.example/mcp?x=1");
  EXPECT_EQ(idn->port, 443);
  auto v6 = validate_http_url("http://[::1]:8080/mcp");
  ASSERT_TRUE(v6);
  // An IPv6 host keeps its brackets.
  EXPECT_EQ(v6->host, "[::1]");
  EXPECT_EQ(v6->port, 8080);
}

// Answers from a table instead of DNS; no test connects to these addresses.
HostResolver table(std::vector<std::string> addresses) {
  // The addresses are captured by copy because the resolver is called after table() has returned.
  // Order and duplicates are passed on as given, so the sorting seen further down is the work of
  // resolve_http_target.
  return [addresses](const std::string&, std::uint16_t port) -> std::expected<std::vector<tcp::endpoint>, std::string> {
    std::vector<tcp::endpoint> out;
    for (const auto& a : addresses) out.emplace_back(make_address(a), port);
    return out;
  };
}

TEST(McpHttpTarget, ResolvedSetsMustFitTheScheme) {
  asio::thread_pool pool(2);
  runtime::testing::ManualLoop loop;
  struct Case {
    std::string url;
    std::vector<std::string> addresses;
    bool accepted;
  };
  const Case cases[] = {
      {"https://mcp.example/", {"8.8.8.8", "2001:4860:4860::8888"}, true},
      {"https://mcp.example/", {"8.8.8.8", "10.0.0.5"}, false},
      {"http://localhost:9/", {"127.0.0.1", "::1"}, true},
      {"http://mcp.example/", {"192.168.1.10"}, false},
      {"https://localhost/", {"127.0.0.1"}, false},
      {"https://mcp.example/", {}, false},
  };
  for (const auto& c : cases) {
    ResolverContext context{pool.get_executor(), table(c.addresses)};
    auto done = loop.run(resolve_http_target(c.url, context));
    ASSERT_EQ(done.value().has_value(), c.accepted) << c.url;
    if (!c.accepted) {
      EXPECT_EQ(done.value().error().detail(), "remote MCP DNS resolved to an unsafe or mixed address set");
    }
  }
  ResolverContext twice{pool.get_executor(), table({"8.8.8.8", "8.8.8.8", "1.1.1.1"})};
  auto sorted = loop.run(resolve_http_target("https://mcp.example/", twice)).value();
  ASSERT_TRUE(sorted);
  ASSERT_EQ(sorted->addresses.size(), 2u);
  EXPECT_EQ(sorted->addresses[0].address().to_string(), "1.1.1.1");
  EXPECT_EQ(sorted->pinned()->addresses, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));

  ResolverContext failing{pool.get_executor(), [](const std::string&, std::uint16_t)
                                                   -> std::expected<std::vector<tcp::endpoint>, std::string> {
                            return std::unexpected(std::string("Name or service not known"));
                          }};
  EXPECT_EQ(loop.run(resolve_http_target("https://nowhere.example/", failing)).value().error().detail(),
            "remote MCP DNS failed: Name or service not known");

  // The resolver sleeps 500 ms against a limit of 50 ms. Its empty answer would lead to the
  // address set message, so the timeout text proves that the limit ended the wait.
  ResolverContext slow{pool.get_executor(),
                       [](const std::string&, std::uint16_t) -> std::expected<std::vector<tcp::endpoint>, std::string> {
                         std::this_thread::sleep_for(std::chrono::milliseconds(500));
                         return std::vector<tcp::endpoint>{};
                       },
                       std::chrono::milliseconds(50)};
  auto timed_out = loop.run(resolve_http_target("https://slow.example/", slow)).value();
  EXPECT_EQ(timed_out.error().display(), "超时: remote MCP DNS resolution timed out");
  // The resolver that timed out may still be asleep on a pool thread; join waits for it.
  pool.join();
}

TEST(McpHttpTarget, ConfiguredHeadersAndRetryClasses) {
  // A tab is allowed inside a value, but a line feed is refused, since it would end the header
  // line.
  EXPECT_TRUE(convert_configured_headers({{"X-Key", "a\tb"}}));
  EXPECT_EQ(convert_configured_headers({{"X-Key", "a\nb"}}).error().display(),
            "安全沙箱违规: MCP HTTP header value rejected");
  EXPECT_EQ(convert_configured_headers({{"Bad Name", "x"}}).error().detail(), "MCP HTTP header name rejected");
  // Header names are compared without regard to case, so the two entries become one.
  auto merged = convert_configured_headers({{"X-A", "1"}, {"x-a", "2"}});
  ASSERT_EQ(merged->size(), 1u);

  using K = HttpTransportError::Kind;
  // The text goes into both the outer error and its HTTP part, and the status stays 0 unless a
  // case sets it.
  auto err = [](K kind, int status = 0, std::string text = {}) {
    return TransportError{text, HttpTransportError{kind, status, text}};
  };
  // Retrying is for passing conditions. Not each 5xx status counts: 504 does, 501 does not.
  EXPECT_TRUE(is_retryable_http_transport_error(err(K::Status, 429)));
  EXPECT_TRUE(is_retryable_http_transport_error(err(K::Status, 504)));
  EXPECT_TRUE(is_retryable_http_transport_error(err(K::Connect)));
  EXPECT_FALSE(is_retryable_http_transport_error(err(K::Status, 401)));
  EXPECT_FALSE(is_retryable_http_transport_error(err(K::Status, 404)));
  EXPECT_FALSE(is_retryable_http_transport_error(err(K::Status, 501)));
  EXPECT_FALSE(is_retryable_http_transport_error(err(K::SessionExpired)));
  // The status field is 0 here, so the class can come only from the text: "HTTP 502" is retried,
  // "HTTP 400" is not.
  EXPECT_TRUE(is_retryable_http_transport_error(err(K::UnexpectedResponse, 0, "HTTP 502: Bad Gateway")));
  EXPECT_FALSE(is_retryable_http_transport_error(err(K::UnexpectedResponse, 0, "HTTP 400: bad request")));
  // Without an HTTP part there is nothing to classify, and the error is not retried.
  EXPECT_FALSE(is_retryable_http_transport_error(TransportError{"io", std::nullopt}));
}

}  // namespace
}  // namespace orvane::mcp::sdk_client

// The OAuth 2.0 client for remote MCP servers: finds the authorization server
// (RFC 9728 protected-resource metadata, then RFC 8414 or OpenID discovery),
// registers a client (RFC 7591), builds the authorization URL with PKCE S256
// and the RFC 8707 resource, exchanges the code and refreshes tokens. Token
// sets are kept through a credential store given by the caller.
//
// Every request passes the remote MCP target policy (https to public
// addresses or http to loopback, the host pinned to the checked addresses, no
// proxy, no redirects), so metadata from a remote server cannot send a code
// verifier or client secret to a private address or in clear text.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/fwd.hpp"
#include "mcp/sdk_client/http_target.hpp"
#include "runtime/runtime.hpp"

namespace orvane::mcp::oauth {

struct OAuthError {
  enum class Kind {
    AuthorizationRequired,
    AuthorizationFailed,
    TokenExchangeFailed,
    Metadata,
    UrlParse,
    NoAuthorizationSupport,
    Internal,
    RegistrationFailed,
  };
  Kind kind = Kind::Internal;
  std::string detail;

  // "OAuth token exchange failed: " + detail and the like.
  std::string display() const;
};

template <typename T>
using OAuthResult = std::expected<T, OAuthError>;

inline std::unexpected<OAuthError> oauth_fail(OAuthError::Kind kind, std::string detail = {}) {
  return std::unexpected(OAuthError{kind, std::move(detail)});
}

// One plugin's token set as it is kept in the credential store.
struct StoredCredentials {
  std::string client_id;
  std::optional<nlohmann::json> token_response;
  std::vector<std::string> granted_scopes;
  std::optional<std::uint64_t> token_received_at;
};

// The four members in their fixed order; absent values are null.
nlohmann::ordered_json to_json(const StoredCredentials& credentials);
// The parser's message on failure.
std::expected<StoredCredentials, std::string> parse_stored_credentials(std::string_view text);

// Where the manager keeps the token set of the one server it serves.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual OAuthResult<std::optional<StoredCredentials>> load() = 0;
  virtual OAuthResult<void> save(const StoredCredentials& credentials) = 0;
  virtual OAuthResult<void> clear() = 0;
};

struct OAuthClientConfig {
  std::string client_id;
  std::optional<std::string> client_secret;
  std::vector<std::string> scopes;
  std::string redirect_uri;
};

// How the manager reaches the network.
struct Network {
  std::shared_ptr<http::Client> client;
  sdk_client::ResolverContext resolver;
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};

  // A fresh client; DNS lookups on `blocking`.
  static Network on(boost::asio::any_io_executor blocking);
};

// Whole seconds since the Unix epoch; 0 before it.
std::uint64_t epoch_seconds();

// A token with less than this much lifetime left is refreshed first.
inline constexpr std::uint64_t kRefreshMarginSecs = 30;

class AuthorizationManager {
 public:
  // Fails when the server URL does not parse as an http(s) URL.
  static OAuthResult<AuthorizationManager> create(std::string server_url, Network network);

  void set_credential_store(std::shared_ptr<CredentialStore> store) { store_ = std::move(store); }

  // The authorization server metadata document, as served.
  runtime::Task<OAuthResult<nlohmann::json>> discover_metadata();
  void set_metadata(nlohmann::json metadata) { metadata_ = std::move(metadata); }

  // Registers a public client for one redirect URI.
  runtime::Task<OAuthResult<OAuthClientConfig>> register_client(std::string client_name, std::string redirect_uri,
                                                                std::vector<std::string> scopes);
  OAuthResult<void> configure_client(OAuthClientConfig config);

  // A fresh state and PKCE verifier are remembered for the exchange.
  OAuthResult<std::string> authorization_url(const std::vector<std::string>& scopes);
  // Saves the token set through the credential store on success.
  runtime::Task<OAuthResult<void>> exchange_code_for_token(std::string code, std::string state);
  const std::vector<std::string>& granted_scopes() const { return granted_scopes_; }

  // The stored access token, refreshed first when under 30 s of lifetime
  // remain; AuthorizationRequired when there is none and no refresh works.
  runtime::Task<OAuthResult<std::string>> access_token();

 private:
  AuthorizationManager(std::string server_url, Network network)
      : server_url_(std::move(server_url)), network_(std::move(network)) {}

  std::optional<std::string> endpoint(std::string_view name) const;
  runtime::Task<OAuthResult<StoredCredentials>> refresh(StoredCredentials stored);
  runtime::Task<std::expected<nlohmann::json, std::string>> token_request(std::map<std::string, std::string> form);

  std::string server_url_;
  Network network_;
  std::shared_ptr<CredentialStore> store_;
  nlohmann::json metadata_;
  std::optional<OAuthClientConfig> client_;
  std::map<std::string, std::string> verifiers_;  // state -> PKCE verifier
  std::vector<std::string> granted_scopes_;
};

// The words of a space-separated scope value.
std::vector<std::string> split_scopes(std::string_view scope);

}  // namespace orvane::mcp::oauth

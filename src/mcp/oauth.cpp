/*
 * Acts as the OAuth client for an MCP server, from finding its authorization server to handing out
 * a current access token. Discovery returns a metadata document, and the later steps read their
 * endpoints from metadata_, so it must be filled before a client is registered or configured. A
 * configured client is then needed for the sign-in URL and for token requests. The URL step leaves
 * a PKCE verifier under its state value, and the code exchange takes it back by that state.
 * Afterwards the credential store carries the tokens: access_token loads them and refreshes them
 * when little lifetime is left. The HTTP requests made here pass through guarded_send.
 */
#include "mcp/oauth.hpp"

#include <algorithm>

#include "auth/pkce.hpp"
#include "auth/sign_in.hpp"
#include "http/client.hpp"
#include "logging/logger.hpp"
#include "mcp/sdk_client/curl_url.hpp"
#include "util/json_record.hpp"
#include "util/uuid.hpp"

namespace orvane::mcp::oauth {

namespace {

using nlohmann::json;

constexpr std::string_view kOauthLogTarget = "orvane::mcp::oauth";
// Sent with the discovery requests; the registration and token posts do not carry it.
constexpr std::string_view kProtocolHeader = "MCP-Protocol-Version";
constexpr std::string_view kProtocolVersion = "2024-11-05";

// Scheme and authority, and the path without trailing slashes.
struct UrlParts {
  std::string origin;
  std::string path;
};

// Splits an address for building well-known addresses. A path "/mcp/" becomes "/mcp" and a bare
// "/" becomes empty, so callers can test for an empty path and append segments without doubling
// slashes. Query and fragment are dropped.
std::optional<UrlParts> url_parts(const std::string& url) {
  sdk_client::CurlUrl parsed;
  // The flag lets schemes that curl cannot transfer parse as well, so this step only splits.
  // Whether an address may be requested is decided in guarded_send.
  if (!parsed.handle || curl_url_set(parsed.handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  UrlParts parts;
  parts.origin = parsed.get(CURLUPART_SCHEME) + "://" + parsed.get(CURLUPART_HOST);
  if (auto port = parsed.get(CURLUPART_PORT); !port.empty()) parts.origin += ":" + port;
  parts.path = parsed.get(CURLUPART_PATH);
  while (!parts.path.empty() && parts.path.back() == '/') parts.path.pop_back();
  return parts;
}

// RFC 8414 / RFC 9728 put the well-known segment between host and path.
std::string well_known(const UrlParts& url, std::string_view name) {
  // With path "/tenant" and name "oauth-authorization-server" the part after the origin is
  // "/.well-known/oauth-authorization-server/tenant".
  return url.origin + "/.well-known/" + std::string(name) + url.path;
}

// The whole answer body goes into the text; its length is bounded by the body limit that
// guarded_send sets.
std::string http_status_text(const http::Response& response) {
  return "HTTP " + std::to_string(response.status) + ": " + response.body;
}

// Sends one request after the target policy; never through a proxy and never
// following a redirect.
runtime::Task<Result<http::Response>> guarded_send(const Network& network, http::Request request) {
  // Must come first: the address and the pinned target used below are taken from its answer, so
  // the request goes where the policy was applied rather than to a separate lookup.
  auto resolving = sdk_client::resolve_http_target(request.url, network.resolver);
  auto target = co_await std::move(resolving);
  if (!target) co_return fail(target.error());
  request.url = target->url.text;
  request.pinned = target->pinned();
  request.proxy = std::string();
  // A redirect target would not have passed the check above. Callers see the 3xx status itself and
  // treat it as a failure, since they accept only 200 or the 2xx range.
  request.max_redirects = 0;
  request.timeout = network.timeout;
  // 1 shifted left by 20 is 1,048,576 bytes, the most that is accepted of an answer.
  request.max_body_bytes = 1u << 20;
  auto sending = network.client->send(std::move(request));
  co_return co_await std::move(sending);
}

http::Request discovery_get(std::string url) {
  return http::Request{.url = std::move(url),
                       .headers = {{std::string(kProtocolHeader), std::string(kProtocolVersion)},
                                   {"Accept", "application/json"}}};
}

// The JSON object of a 200 answer, or nothing.
runtime::Task<std::optional<json>> fetch_document(const Network& network, std::string url) {
  auto sending = guarded_send(network, discovery_get(std::move(url)));
  auto response = co_await std::move(sending);
  // A failed request and an unwanted status both become nothing, which lets discovery go on to its
  // next candidate address.
  if (!response || response->status != 200) co_return std::nullopt;
  // With exceptions switched off, malformed text gives a discarded value. That is not an object,
  // so the next test catches it too.
  auto document = json::parse(response->body, nullptr, false);
  if (!document.is_object()) co_return std::nullopt;
  co_return document;
}

// The resource_metadata parameter of a Bearer challenge.
std::optional<std::string> resource_metadata_of(std::string_view challenge) {
  constexpr std::string_view kParam = "resource_metadata=";
  auto at = challenge.find(kParam);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = challenge.substr(at + kParam.size());
  // A quoted value runs to the next quote, and one that is never closed gives nothing. An unquoted
  // value ends at the first comma or space, or at the end of the text.
  if (rest.starts_with('"')) {
    auto end = rest.find('"', 1);
    if (end == std::string_view::npos) return std::nullopt;
    // The opening quote sits at index 0, so the length is end - 1: for "ab" in quotes the closing
    // quote is at 3 and two characters are taken.
    return std::string(rest.substr(1, end - 1));
  }
  return std::string(rest.substr(0, rest.find_first_of(", ")));
}

// Discovery passes over a document that lacks either endpoint, because the sign-in needs one and
// the token request the other.
bool has_endpoints(const json& metadata) {
  for (const char* name : {"authorization_endpoint", "token_endpoint"}) {
    auto it = metadata.find(name);
    if (it == metadata.end() || !it->is_string() || it->get<std::string>().empty()) return false;
  }
  return true;
}

// The map iterates in ascending name order, so equal fields give the same body whatever order they
// were set in. Names and values are both encoded.
std::string form_encode(const std::map<std::string, std::string>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += auth::encode_query_component(name) + "=" + auth::encode_query_component(value);
  }
  return out;
}

// Joins with single spaces, the form that split_scopes takes apart again; an empty list gives an
// empty string.
std::string join_scopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& s : scopes) out += (out.empty() ? "" : " ") + s;
  return out;
}

// A UUID has 36 characters, 4 of them dashes, so 32 hex digits remain. The value needs no escaping
// in a URL and serves as the key into verifiers_.
std::string random_state() {
  std::string state = util::new_uuid_v4();
  std::erase(state, '-');
  return state;
}

}  // namespace

std::string OAuthError::display() const {
  using K = Kind;
  switch (kind) {
    case K::AuthorizationRequired: return "OAuth authorization required";
    case K::AuthorizationFailed: return "OAuth authorization failed: " + detail;
    case K::TokenExchangeFailed: return "OAuth token exchange failed: " + detail;
    case K::Metadata: return "Metadata error: " + detail;
    case K::UrlParse: return "URL parse error: " + detail;
    case K::NoAuthorizationSupport: return "No authorization support detected";
    case K::Internal: return "Internal error: " + detail;
    case K::RegistrationFailed: return "Registration failed: " + detail;
  }
  // Reached when the kind matches no case above, so that the function still returns a text.
  return detail;
}

// to_json writes from this list, while parse_stored_credentials names the same four keys by hand.
// A member renamed or added here has to be changed there too, or stored sets stop loading or lose
// the field.
BOOST_DESCRIBE_STRUCT(StoredCredentials, (), (client_id, token_response, granted_scopes, token_received_at))

nlohmann::ordered_json to_json(const StoredCredentials& c) { return util::record_json(c, util::JsonKeys::Snake); }

// at() throws on a missing key, so the four keys must all be present. token_response and
// token_received_at may be null, while a null client_id or granted_scopes is a type error. The one
// catch turns parse, missing-key and type errors into text.
std::expected<StoredCredentials, std::string> parse_stored_credentials(std::string_view text) {
  try {
    auto value = json::parse(text);
    if (!value.is_object()) return std::unexpected(std::string("token set is not a JSON object"));
    StoredCredentials c;
    c.client_id = value.at("client_id").get<std::string>();
    if (auto& response = value.at("token_response"); !response.is_null()) {
      if (!response.is_object()) return std::unexpected(std::string("token_response is not an object"));
      c.token_response = response;
    }
    c.granted_scopes = value.at("granted_scopes").get<std::vector<std::string>>();
    if (auto& at = value.at("token_received_at"); !at.is_null()) c.token_received_at = at.get<std::uint64_t>();
    return c;
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

Network Network::on(boost::asio::any_io_executor blocking) {
  // Filled by position: client, resolver, timeout. The client is held by shared pointer, so copies
  // of a Network send through the same one.
  Network network{std::make_shared<http::Client>(), {}, std::chrono::seconds(30)};
  network.resolver.blocking = std::move(blocking);
  return network;
}

std::uint64_t epoch_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // time.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Empty pieces are dropped, so "read  write " with doubled and trailing spaces gives "read" and
// "write".
std::vector<std::string> split_scopes(std::string_view scope) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < scope.size()) {
    auto end = scope.find(' ', at);
    if (end == std::string_view::npos) end = scope.size();
    if (end > at) out.emplace_back(scope.substr(at, end - at));
    // Steps over the space. After the last piece this is size + 1, which ends the loop.
    at = end + 1;
  }
  return out;
}

// The address is checked before an object exists, so a manager obtained here holds one that
// passed. The text is stored as given, since it is also sent as the "resource" value.
OAuthResult<AuthorizationManager> AuthorizationManager::create(std::string server_url, Network network) {
  auto parsed = sdk_client::validate_http_url(server_url);
  if (!parsed) return oauth_fail(OAuthError::Kind::UrlParse, parsed.error().detail());
  return AuthorizationManager(std::move(server_url), std::move(network));
}

// Missing metadata, a missing name, a value that is not a string and an empty string all give
// nothing, so callers need a single test for an endpoint they can use.
std::optional<std::string> AuthorizationManager::endpoint(std::string_view name) const {
  if (!metadata_.is_object()) return std::nullopt;
  auto it = metadata_.find(name);
  if (it == metadata_.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// Works in three stages: probe the server for a hint, find the issuer through the resource
// metadata, then fetch the issuer's own metadata. It returns the document without storing it in
// metadata_.
runtime::Task<OAuthResult<json>> AuthorizationManager::discover_metadata() {
  auto server = url_parts(server_url_);
  if (!server) co_return oauth_fail(OAuthError::Kind::UrlParse, server_url_);
  // An unauthenticated request names the resource metadata in its challenge.
  auto probing = guarded_send(network_, discovery_get(server_url_));
  auto probe = co_await std::move(probing);
  // A probe that gets no answer at all ends discovery. One answered with any status goes on, even
  // without a challenge.
  if (!probe) co_return oauth_fail(OAuthError::Kind::Metadata, probe.error().display());
  std::vector<std::string> resource_urls;
  if (probe->status == 401)
    if (auto challenge = http::find_header(probe->headers, "WWW-Authenticate"))
      if (auto named = resource_metadata_of(*challenge)) resource_urls.push_back(*named);
  // Candidates are tried in order: the address named by the challenge, the one built from the
  // server's path, then the origin-wide one. The last is added only for a non-empty path, as it
  // would otherwise repeat the second.
  resource_urls.push_back(well_known(*server, "oauth-protected-resource"));
  if (!server->path.empty()) resource_urls.push_back(server->origin + "/.well-known/oauth-protected-resource");

  // Without resource metadata the server's origin is its own authorization server.
  std::string issuer = server->origin;
  // Stops at the first document that names an authorization server; one that does not is skipped
  // in favour of the next.
  for (const auto& url : resource_urls) {
    auto fetching = fetch_document(network_, url);
    auto document = co_await std::move(fetching);
    if (!document) continue;
    auto servers = document->find("authorization_servers");
    // Only the first listed server is used. The array and empty tests must precede front(), which
    // needs an element.
    if (servers != document->end() && servers->is_array() && !servers->empty() && servers->front().is_string()) {
      issuer = servers->front().get<std::string>();
      break;
    }
  }
  auto as = url_parts(issuer);
  if (!as) co_return oauth_fail(OAuthError::Kind::Metadata, "authorization server URL does not parse: " + issuer);
  std::vector<std::string> metadata_urls = {well_known(*as, "oauth-authorization-server"),
                                            well_known(*as, "openid-configuration")};
  // OpenID Connect discovery puts the segment after the path:
  // "/tenant/.well-known/openid-configuration", where the entry before it has
  // "/.well-known/openid-configuration/tenant". Without a path the two are the same, so nothing is
  // added.
  if (!as->path.empty()) metadata_urls.push_back(as->origin + as->path + "/.well-known/openid-configuration");
  for (const auto& url : metadata_urls) {
    auto fetching = fetch_document(network_, url);
    auto document = co_await std::move(fetching);
    // A document without both endpoints does not end the search; the next address may have a
    // complete one.
    if (document && has_endpoints(*document)) co_return std::move(*document);
  }
  co_return oauth_fail(OAuthError::Kind::NoAuthorizationSupport);
}

runtime::Task<OAuthResult<OAuthClientConfig>> AuthorizationManager::register_client(
    std::string client_name, std::string redirect_uri, std::vector<std::string> scopes) {
  using K = OAuthError::Kind;
  auto registration = endpoint("registration_endpoint");
  if (!registration) co_return oauth_fail(K::RegistrationFailed, "Dynamic client registration not supported");
  // Registers a public client: the method "none" announces that it will not authenticate with a
  // secret, and the PKCE verifier ties the code to this client instead.
  nlohmann::ordered_json body = {
      {"client_name", client_name},
      {"redirect_uris", nlohmann::ordered_json::array({redirect_uri})},
      {"grant_types", nlohmann::ordered_json::array({"authorization_code", "refresh_token"})},
      {"token_endpoint_auth_method", "none"},
      {"response_types", nlohmann::ordered_json::array({"code"})},
  };
  if (!scopes.empty()) body["scope"] = join_scopes(scopes);
  http::Request request{.method = "POST",
                        .url = *registration,
                        .headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
                        .body = body.dump()};
  auto sending = guarded_send(network_, std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return oauth_fail(K::RegistrationFailed, "HTTP request error: " + response.error().display());
  // The whole 2xx range passes, because a successful registration is normally answered with 201.
  if (response->status < 200 || response->status > 299)
    co_return oauth_fail(K::RegistrationFailed, http_status_text(*response));
  auto answer = json::parse(response->body, nullptr, false);
  // The object test is repeated in the condition below ahead of any use of the iterator, so a body
  // that is not an object is refused without reading through it.
  auto id = answer.is_object() ? answer.find("client_id") : answer.end();
  if (!answer.is_object() || id == answer.end() || !id->is_string() || id->get<std::string>().empty())
    co_return oauth_fail(K::RegistrationFailed, "analyze response error: no client_id in the registration answer");
  // Scopes and redirect address are moved only here, after the body that needed them was built.
  OAuthClientConfig config{id->get<std::string>(), std::nullopt, std::move(scopes), std::move(redirect_uri)};
  // Kept when the server issues one in spite of the requested method; token_request then sends it
  // along.
  if (auto secret = answer.find("client_secret"); secret != answer.end() && secret->is_string())
    config.client_secret = secret->get<std::string>();
  co_return config;
}

OAuthResult<void> AuthorizationManager::configure_client(OAuthClientConfig config) {
  // Refuses a client while there is no token endpoint, since token requests could not be sent
  // later.
  if (!endpoint("token_endpoint")) return oauth_fail(OAuthError::Kind::Metadata, "no authorization server metadata");
  if (config.client_id.empty()) return oauth_fail(OAuthError::Kind::Internal, "empty client id");
  // Replaces an earlier client only after both checks have passed, so a refused configuration
  // leaves the old one in place.
  client_ = std::move(config);
  return {};
}

// Each call makes its own state and verifier, so several sign-ins can be pending at once, each
// found again by its state.
OAuthResult<std::string> AuthorizationManager::authorization_url(const std::vector<std::string>& scopes) {
  auto authorize = endpoint("authorization_endpoint");
  if (!authorize || !client_) return oauth_fail(OAuthError::Kind::Internal, "OAuth client not configured");
  std::string state = random_state();
  std::string verifier = auth::pkce::make_verifier();
  auto challenge = auth::pkce::code_challenge(verifier);
  if (!challenge) return oauth_fail(OAuthError::Kind::Internal, challenge.error().detail());
  // Stored only once the challenge exists. The URL carries just the challenge; the verifier stays
  // here until the code exchange sends it.
  verifiers_[state] = verifier;
  // Fixed order, so the URL reads the same every time.
  std::vector<std::pair<std::string, std::string>> params = {
      {"response_type", "code"},       {"client_id", client_->client_id},
      {"state", state},                {"code_challenge", *challenge},
      {"code_challenge_method", "S256"}, {"redirect_uri", client_->redirect_uri},
      {"resource", server_url_},
  };
  if (!scopes.empty()) params.emplace_back("scope", join_scopes(scopes));
  // An endpoint that already has a query is extended with "&" instead of starting a second one.
  std::string url = *authorize + (authorize->find('?') == std::string::npos ? "?" : "&");
  // Only the values are encoded; the names are fixed literals that need no escaping.
  for (std::size_t i = 0; i < params.size(); ++i)
    url += (i ? "&" : "") + params[i].first + "=" + auth::encode_query_component(params[i].second);
  return url;
}

// Completes a grant's form with what both grants share and returns errors as plain text, so that
// each caller can choose the error kind. It needs the metadata and a configured client.
runtime::Task<std::expected<json, std::string>> AuthorizationManager::token_request(
    std::map<std::string, std::string> form) {
  auto token_endpoint = endpoint("token_endpoint");
  if (!token_endpoint || !client_) co_return std::unexpected(std::string("OAuth client not configured"));
  form["client_id"] = client_->client_id;
  // Sent in the form body and only if registration or configuration supplied one; a public client
  // goes without.
  if (client_->client_secret) form["client_secret"] = *client_->client_secret;
  form["resource"] = server_url_;
  http::Request request{.method = "POST",
                        .url = *token_endpoint,
                        .headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}},
                        .body = form_encode(form)};
  auto sending = guarded_send(network_, std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return std::unexpected(response.error().display());
  if (response->status < 200 || response->status > 299) co_return std::unexpected(http_status_text(*response));
  auto answer = json::parse(response->body, nullptr, false);
  // Same pattern as in register_client: the object test comes first in the condition below, so the
  // iterator is read only for an object.
  auto token = answer.is_object() ? answer.find("access_token") : answer.end();
  if (!answer.is_object() || token == answer.end() || !token->is_string())
    co_return std::unexpected(std::string("token response without access_token"));
  co_return answer;
}

runtime::Task<OAuthResult<void>> AuthorizationManager::exchange_code_for_token(std::string code, std::string state) {
  using K = OAuthError::Kind;
  // An unknown state is refused before anything is sent, because without its verifier the exchange
  // could not succeed.
  auto verifier = verifiers_.find(state);
  if (verifier == verifiers_.end()) co_return oauth_fail(K::AuthorizationFailed, "unknown state");
  // OAuth requires the redirect address to equal the one in the sign-in URL, so both come from
  // client_. Without a client the empty value is never sent, as token_request fails first.
  std::map<std::string, std::string> form = {{"grant_type", "authorization_code"},
                                             {"code", code},
                                             {"redirect_uri", client_ ? client_->redirect_uri : std::string()},
                                             {"code_verifier", verifier->second}};
  auto requesting = token_request(std::move(form));
  auto answer = co_await std::move(requesting);
  if (!answer) co_return oauth_fail(K::TokenExchangeFailed, answer.error());
  // Removed only after a successful exchange, so a state works once, while a failed request leaves
  // the verifier in place for another try.
  verifiers_.erase(verifier);
  auto scope = answer->find("scope");
  // An answer without "scope" records an empty list, not the scopes that were asked for. This must
  // be read before the next statement moves the answer away.
  granted_scopes_ = scope != answer->end() && scope->is_string() ? split_scopes(scope->get<std::string>())
                                                                 : std::vector<std::string>{};
  // client_ is known to be set here, because token_request succeeds only with one.
  StoredCredentials credentials{client_->client_id, std::move(*answer), granted_scopes_, epoch_seconds()};
  if (store_)
    if (auto saved = store_->save(credentials); !saved) co_return std::unexpected(saved.error());
  co_return OAuthResult<void>{};
}

// Expects token_response to be present, which access_token checks before calling. The credentials
// are taken by value so that the iterator below stays good across the await.
runtime::Task<OAuthResult<StoredCredentials>> AuthorizationManager::refresh(StoredCredentials stored) {
  auto refresh_token = stored.token_response->find("refresh_token");
  if (refresh_token == stored.token_response->end() || !refresh_token->is_string() || !client_)
    co_return oauth_fail(OAuthError::Kind::AuthorizationRequired);
  logging::info(kOauthLogTarget, "refresh token present, attempting refresh");
  std::map<std::string, std::string> form = {{"grant_type", "refresh_token"},
                                             {"refresh_token", refresh_token->get<std::string>()}};
  if (!stored.granted_scopes.empty()) form["scope"] = join_scopes(stored.granted_scopes);
  auto requesting = token_request(std::move(form));
  auto answer = co_await std::move(requesting);
  // Whatever went wrong, a network failure included, the caller is told to authorize again; the
  // actual cause is only in the log.
  if (!answer) {
    logging::warn(kOauthLogTarget, "OAuth token refresh failed", {{"error", answer.error()}});
    co_return oauth_fail(OAuthError::Kind::AuthorizationRequired);
  }
  // A server that does not rotate refresh tokens leaves the old one valid.
  if (!answer->contains("refresh_token")) (*answer)["refresh_token"] = *refresh_token;
  // The scopes are carried over from the stored set, not read from the answer, and the new receive
  // time restarts the lifetime count.
  StoredCredentials renewed{client_->client_id, std::move(*answer), stored.granted_scopes, epoch_seconds()};
  // A failed save is returned as an error even though the server has already issued a new token.
  if (store_)
    if (auto saved = store_->save(renewed); !saved) co_return std::unexpected(saved.error());
  co_return renewed;
}

runtime::Task<OAuthResult<std::string>> AuthorizationManager::access_token() {
  if (!store_) co_return oauth_fail(OAuthError::Kind::AuthorizationRequired);
  auto loaded = store_->load();
  if (!loaded) co_return std::unexpected(loaded.error());
  // The outer result tells whether loading worked, the optional inside whether anything was
  // stored. Both this and a set without a token response mean the user has to sign in.
  if (!*loaded || !(*loaded)->token_response) co_return oauth_fail(OAuthError::Kind::AuthorizationRequired);
  StoredCredentials stored = std::move(**loaded);
  const json& response = *stored.token_response;
  auto expires_in = response.find("expires_in");
  bool refresh_now = false;
  // Without an unsigned lifetime and a receive time the age cannot be told, so the token is handed
  // out as it is.
  if (expires_in != response.end() && expires_in->is_number_unsigned() && stored.token_received_at) {
    const std::uint64_t now = epoch_seconds();
    // The values are unsigned, so a clock that was set back gives 0 instead of wrapping to a huge
    // age.
    const std::uint64_t elapsed = now > *stored.token_received_at ? now - *stored.token_received_at : 0;
    const std::uint64_t lifetime = expires_in->get<std::uint64_t>();
    // With a lifetime of 3600 and 3000 seconds elapsed, 600 remain and are compared with
    // kRefreshMarginSecs. Past expiry the remainder is held at 0 rather than wrapping.
    refresh_now = (lifetime > elapsed ? lifetime - elapsed : 0) < kRefreshMarginSecs;
  }
  if (refresh_now) {
    logging::info(kOauthLogTarget, "Access token expired or nearly expired, refreshing.");
    auto refreshing = refresh(stored);
    auto renewed = co_await std::move(refreshing);
    if (!renewed) {
      if (renewed.error().kind == OAuthError::Kind::AuthorizationRequired)
        logging::info(kOauthLogTarget, "Token refresh not possible, re-authorization required.");
      co_return std::unexpected(renewed.error());
    }
    logging::info(kOauthLogTarget, "Refreshed access token.");
    // This replaces the object that response and expires_in refer to, so neither may be used from
    // here on.
    stored = std::move(*renewed);
  }
  // Looked up afresh because the set may just have been renewed; the same check also covers a
  // stored set without a usable token.
  auto token = stored.token_response->find("access_token");
  if (token == stored.token_response->end() || !token->is_string())
    co_return oauth_fail(OAuthError::Kind::AuthorizationRequired);
  co_return token->get<std::string>();
}

}  // namespace orvane::mcp::oauth

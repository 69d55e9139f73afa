/*
 * Plays an OAuth authorization server and the MCP server it protects on one loopback address. A
 * client meets a 401 at /mcp, follows the metadata documents, may register, gets a code from
 * /authorize and trades it at /token for tokens that /mcp then accepts. All routes work on one
 * State, whose mutex guards the settings, issued codes and tokens, and the request records.
 * Setters change later answers only; tokens already issued stay valid.
 */
#include "fakes/fake_oauth.hpp"

#include <mutex>

#include "auth/base64url.hpp"
#include "auth/sign_in.hpp"
#include "util/sha256.hpp"

namespace orvane::fakes {

namespace {

using nlohmann::json;

// Splits before decoding, so an encoded "&" or "=" stays inside its value. A name without "=" gets
// an empty value and a repeated name keeps its last: "a=1&b&a=2" gives a = "2" and b = "".
std::map<std::string, std::string> decode_pairs(std::string_view text) {
  std::map<std::string, std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('&', at);
    if (end == std::string_view::npos) end = text.size();
    auto piece = text.substr(at, end - at);
    auto eq = piece.find('=');
    out[auth::decode_query_component(piece.substr(0, eq))] =
        eq == std::string_view::npos ? std::string() : auth::decode_query_component(piece.substr(eq + 1));
    at = end + 1;
  }
  return out;
}

http::ServerResponse json_response(int status, const json& body) {
  return {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

// What /authorize was told when it issued a code; /token compares the exchange with each of these.
struct PendingCode {
  std::string challenge;
  std::string redirect_uri;
  std::string resource;
  std::string client_id;
};

}  // namespace

struct FakeOAuthServer::State {
  mutable std::mutex mu;
  // Written once in the constructor before any route exists, so base_url and mcp_url read it
  // without the lock.
  std::string base;
  bool registration = true;
  bool issue_secret = false;
  Consent consent = Consent::Grant;
  // An empty optional leaves expires_in out of the token answer altogether; scope below works the
  // same way.
  std::optional<int> expires_in = 3600;
  std::optional<std::string> scope = "read write";
  json metadata_patch = json::object();
  int counter = 0;
  std::map<std::string, PendingCode> codes;
  std::vector<std::string> access_tokens;
  std::vector<std::string> refresh_tokens;
  std::vector<std::string> registrations;
  std::vector<std::map<std::string, std::string>> authorize_queries;
  std::vector<std::map<std::string, std::string>> token_forms;
  int authorized_mcp = 0;

  // The caller must hold mu, which is not recursive, so locking here again would deadlock. The
  // counter also numbers the authorization codes: on a new server a first sign-in gets "code-1",
  // then "at-2" and "rt-2".
  json tokens_locked(bool with_refresh) {
    ++counter;
    json out = {{"access_token", "at-" + std::to_string(counter)}, {"token_type", "Bearer"}};
    access_tokens.push_back(out["access_token"]);
    if (expires_in) out["expires_in"] = *expires_in;
    if (with_refresh) {
      out["refresh_token"] = "rt-" + std::to_string(counter);
      refresh_tokens.push_back(out["refresh_token"]);
    }
    if (scope) out["scope"] = *scope;
    return out;
  }

  json metadata_locked() const {
    json doc = {{"issuer", base},
                {"authorization_endpoint", base + "/authorize"},
                {"token_endpoint", base + "/token"},
                {"response_types_supported", {"code"}},
                {"code_challenge_methods_supported", {"S256"}},
                {"grant_types_supported", {"authorization_code", "refresh_token"}}};
    if (registration) doc["registration_endpoint"] = base + "/register";
    // Merged last, so a patched value replaces the one built above.
    doc.merge_patch(metadata_patch);
    return doc;
  }

  http::ServerResponse token(const http::ServerRequest& request) {
    auto form = decode_pairs(request.body);
    std::lock_guard lk(mu);
    // Stored before the lookups below, because operator[] adds an empty entry for each missing
    // name; the record holds just what the client sent.
    token_forms.push_back(form);
    // Every refusal is an invalid_grant, with "why" naming the check that failed so a test can
    // tell them apart.
    auto refuse = [](std::string why) { return json_response(400, {{"error", "invalid_grant"}, {"why", why}}); };
    if (form["grant_type"] == "authorization_code") {
      auto pending = codes.find(form["code"]);
      if (pending == codes.end()) return refuse("unknown code");
      // PKCE with S256: the base64url form of the verifier's SHA-256 must equal the challenge
      // given to /authorize.
      auto digest = util::sha256(form["code_verifier"]);
      if (auth::base64url_encode(digest) != pending->second.challenge) return refuse("verifier");
      if (form["redirect_uri"] != pending->second.redirect_uri) return refuse("redirect_uri");
      // Two conditions: the resource must be the same in both steps and must be this server's own
      // /mcp address.
      if (form["resource"] != pending->second.resource || form["resource"] != base + "/mcp") return refuse("resource");
      if (form["client_id"] != pending->second.client_id) return refuse("client_id");
      // Erased once every check has passed, so using the code again gives "unknown code", while a
      // refused attempt leaves it in place.
      codes.erase(pending);
      return json_response(200, tokens_locked(true));
    }
    if (form["grant_type"] == "refresh_token") {
      // Refresh tokens are not removed after use: "rt-2" still works after it has produced "rt-3".
      if (std::ranges::find(refresh_tokens, form["refresh_token"]) == refresh_tokens.end()) return refuse("refresh");
      return json_response(200, tokens_locked(true));
    }
    return json_response(400, {{"error", "unsupported_grant_type"}});
  }

  http::ServerResponse authorize(const http::ServerRequest& request) {
    auto question = request.target.find('?');
    auto query = decode_pairs(question == std::string::npos ? "" : std::string_view(request.target).substr(question + 1));
    std::lock_guard lk(mu);
    authorize_queries.push_back(query);
    // The query is appended with "?", so the redirect URI must not have a query of its own.
    std::string location = query["redirect_uri"] + "?";
    // decode_pairs has decoded the state, so it is encoded again; otherwise an "&" in it would
    // split the redirect's query.
    const std::string state = auth::encode_query_component(query["state"]);
    if (consent == Consent::Grant) {
      const std::string code = "code-" + std::to_string(++counter);
      // The code is stored with the request's own values, unchecked at this point; mismatches
      // surface at /token.
      codes[code] = {query["code_challenge"], query["redirect_uri"], query["resource"], query["client_id"]};
      location += "code=" + code + "&state=" + state;
    } else {
      // Without a grant no code is stored, and any consent other than Deny is reported as
      // invalid_scope.
      location += std::string("error=") + (consent == Consent::Deny ? "access_denied" : "invalid_scope") + "&state=" + state;
    }
    return {.status = 302, .headers = {{"Location", location}}};
  }

  http::ServerResponse mcp(const http::ServerRequest& request) {
    auto authorization = request.header("Authorization").value_or("");
    {
      std::lock_guard lk(mu);
      // "Bearer " is 7 characters, hence substr(7); the rest must equal an issued access token.
      // The prefix match is case-sensitive.
      bool valid = authorization.starts_with("Bearer ") &&
                   std::ranges::find(access_tokens, std::string(authorization.substr(7))) != access_tokens.end();
      // The header names the protected-resource document, from which a client finds the
      // authorization server.
      if (!valid)
        return {.status = 401,
                .headers = {{"WWW-Authenticate",
                             "Bearer resource_metadata=\"" + base + "/.well-known/oauth-protected-resource/mcp\""}},
                .body = R"({"error":"invalid_token"})"};
      // Counted before the method and body are looked at, so an authorized GET that ends in a 405
      // counts as well.
      ++authorized_mcp;
    }
    if (request.method != "POST") return {.status = 405};
    auto message = json::parse(request.body, nullptr, false);
    // A message without an id expects no answer, so it gets a bare 202, as does a body that is not
    // a JSON object.
    if (!message.is_object() || !message.contains("id")) return {.status = 202};
    json result;
    if (message.value("method", "") == "initialize")
      result = {{"protocolVersion", "2024-11-05"},
                {"capabilities", {{"tools", json::object()}}},
                {"serverInfo", {{"name", "fake-oauth-mcp"}, {"version", "1.0.0"}}}};
    else if (message.value("method", "") == "tools/list")
      result = {{"tools", {{{"name", "whoami"}, {"description", "Says who you are"},
                           {"inputSchema", {{"type", "object"}}}}}}};
    else
      return json_response(200, {{"jsonrpc", "2.0"}, {"id", message["id"]}, {"error", {{"code", -32601}, {"message", "no"}}}});
    return json_response(200, {{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}});
  }
};

FakeOAuthServer::FakeOAuthServer(boost::asio::any_io_executor executor)
    : state_(std::make_shared<State>()), service_(std::move(executor)) {
  // Trailing slashes are stripped below so that base + "/mcp" has exactly one; the resource check
  // at /token compares that string exactly.
  state_->base = service_.url();
  while (state_->base.ends_with('/')) state_->base.pop_back();
  auto state = state_;
  service_.on_call("GET", "/.well-known/oauth-protected-resource/mcp",
                   [state](http::ServerRequest) -> runtime::Task<http::ServerResponse> {
                     std::lock_guard lk(state->mu);
                     co_return json_response(200, {{"resource", state->base + "/mcp"},
                                                   {"authorization_servers", {state->base}}});
                   });
  service_.on_call("GET", "/.well-known/oauth-authorization-server",
                   [state](http::ServerRequest) -> runtime::Task<http::ServerResponse> {
                     std::lock_guard lk(state->mu);
                     co_return json_response(200, state->metadata_locked());
                   });
  service_.on_call("POST", "/register", [state](http::ServerRequest request) -> runtime::Task<http::ServerResponse> {
    std::lock_guard lk(state->mu);
    // Checked on each request, so set_registration works after construction. The metadata drops
    // registration_endpoint under the same flag.
    if (!state->registration) co_return json_response(404, {{"error", "not_found"}});
    state->registrations.push_back(request.body);
    json answer = {{"client_id", "registered-client"}, {"client_name", "Orvane"}};
    if (state->issue_secret) answer["client_secret"] = "issued-secret";
    co_return json_response(201, answer);
  });
  service_.on_call("GET", "/authorize", [state](http::ServerRequest request) -> runtime::Task<http::ServerResponse> {
    co_return state->authorize(request);
  });
  service_.on_call("POST", "/token", [state](http::ServerRequest request) -> runtime::Task<http::ServerResponse> {
    co_return state->token(request);
  });
  // GET and DELETE are routed too, so that without a valid token they get the 401 challenge, and
  // with one a 405.
  for (const char* method : {"GET", "POST", "DELETE"})
    service_.on_call(method, "/mcp", [state](http::ServerRequest request) -> runtime::Task<http::ServerResponse> {
      co_return state->mcp(request);
    });
}

FakeOAuthServer::~FakeOAuthServer() = default;

std::string FakeOAuthServer::base_url() const { return state_->base; }
std::string FakeOAuthServer::mcp_url() const { return state_->base + "/mcp"; }

void FakeOAuthServer::set_registration(bool enabled, bool issue_secret) {
  std::lock_guard lk(state_->mu);
  state_->registration = enabled;
  state_->issue_secret = issue_secret;
}

void FakeOAuthServer::set_consent(Consent consent) {
  std::lock_guard lk(state_->mu);
  state_->consent = consent;
}

void FakeOAuthServer::set_token_shape(std::optional<int> expires_in, std::optional<std::string> scope) {
  std::lock_guard lk(state_->mu);
  state_->expires_in = expires_in;
  state_->scope = std::move(scope);
}

void FakeOAuthServer::patch_metadata(nlohmann::json patch) {
  std::lock_guard lk(state_->mu);
  // Patches add up: members from earlier calls stay, and a later value for the same member wins.
  state_->metadata_patch.merge_patch(patch);
}

std::vector<std::string> FakeOAuthServer::registrations() const {
  std::lock_guard lk(state_->mu);
  return state_->registrations;
}

std::vector<std::map<std::string, std::string>> FakeOAuthServer::authorize_queries() const {
  std::lock_guard lk(state_->mu);
  return state_->authorize_queries;
}

std::vector<std::map<std::string, std::string>> FakeOAuthServer::token_forms() const {
  std::lock_guard lk(state_->mu);
  return state_->token_forms;
}

int FakeOAuthServer::authorized_mcp_requests() const {
  std::lock_guard lk(state_->mu);
  return state_->authorized_mcp;
}

// Gives a test tokens that /mcp accepts without going through a sign-in. They come from the same
// counter and lists as those of /token, so a refresh token made here can be redeemed there.
nlohmann::json FakeOAuthServer::issue_tokens(bool with_refresh) {
  std::lock_guard lk(state_->mu);
  return state_->tokens_locked(with_refresh);
}

}  // namespace orvane::fakes

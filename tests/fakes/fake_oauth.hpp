// A loopback OAuth 2.0 authorization server with a protected streamable HTTP
// MCP endpoint, for the MCP OAuth tests:
//   /mcp  401 with a Bearer resource_metadata challenge unless a current access
//         token is sent; with one it serves initialize and tools/list;
//   /.well-known/oauth-protected-resource/mcp and
//   /.well-known/oauth-authorization-server  the two metadata documents;
//   /register  dynamic registration (switchable off, optionally issuing a
//         client secret);
//   /authorize 302 to the redirect URI with code and state, or with the error
//         the test chose;
//   /token  the code grant (checks the S256 verifier, redirect_uri and
//         resource) and the refresh grant.
// Everything it is sent is recorded.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_service.hpp"

namespace orvane::fakes {

class FakeOAuthServer {
 public:
  explicit FakeOAuthServer(boost::asio::any_io_executor executor);
  ~FakeOAuthServer();

  enum class Consent { Grant, Deny, InvalidScope };

  std::string base_url() const;  // http://127.0.0.1:<port>
  std::string mcp_url() const;   // base_url + "/mcp"

  void set_registration(bool enabled, bool issue_secret = false);
  void set_consent(Consent consent);
  // The "expires_in" and "scope" of issued tokens; none leaves the member out.
  void set_token_shape(std::optional<int> expires_in, std::optional<std::string> scope);
  // Members merged into the authorization server metadata (null removes one).
  void patch_metadata(nlohmann::json patch);

  // The registration bodies as sent.
  std::vector<std::string> registrations() const;
  // The decoded query of every /authorize request.
  std::vector<std::map<std::string, std::string>> authorize_queries() const;
  // The decoded form of every /token request.
  std::vector<std::map<std::string, std::string>> token_forms() const;
  // Requests that reached the protected MCP endpoint with a valid token.
  int authorized_mcp_requests() const;
  // A token set as the server would have issued it (for seeding stores).
  nlohmann::json issue_tokens(bool with_refresh);

  struct State;

 private:
  std::shared_ptr<State> state_;
  FakeService service_;
};

}  // namespace orvane::fakes

/*
 * Scripts replies onto one loopback service and reads back the requests that service recorded.
 * Every scripting helper ends in on(), the one place that registers a route, while the static
 * builders only make Reply or JSON values and touch no server. On the reading side, requests()
 * fetches the recorded requests; search_calls() and the filtered overload build on that record,
 * and the query helpers take a single request apart. The service is the only state, so what a test
 * sees depends on what it scripted before the client called.
 */
#include "fakes/fake_cloud.hpp"

#include "auth/base64url.hpp"

namespace orvane::fakes {

namespace {

// The encoder takes unsigned bytes, hence the cast; the text is viewed, not copied.
std::string encode(std::string_view text) {
  return orvane::auth::base64url_encode(
      std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

// Gives the value of one hex digit in either case, so 'b' is 11, and -1 for any other character.
// Callers must rule out -1 before combining digits.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

FakeCloud::FakeCloud(boost::asio::any_io_executor executor) : service_(std::move(executor)) {}

void FakeCloud::on(std::string method, std::string path, Reply reply) {
  service_.on(std::move(method), std::move(path), std::move(reply));
}

void FakeCloud::on_json(std::string method, std::string path, int status, const nlohmann::json& body) {
  on(std::move(method), std::move(path), json(status, body));
}

Reply FakeCloud::json(int status, const nlohmann::json& body) {
  return raw(status, body.dump(), "application/json");
}

Reply FakeCloud::raw(int status, std::string body, std::string content_type) {
  return Reply{.status = status, .headers = {{"Content-Type", std::move(content_type)}}, .body = std::move(body)};
}

// The late answer is still a valid 200 with an empty object, so a client that waits longer than
// the delay sees a success.
Reply FakeCloud::hang(std::chrono::milliseconds delay) {
  Reply reply = json(200, nlohmann::json::object());
  reply.delay = delay;
  return reply;
}

Reply FakeCloud::dropped() {
  Reply reply;
  reply.drop = true;
  return reply;
}

void FakeCloud::on_search(Reply reply) { on("POST", std::string(kSearchPath), std::move(reply)); }

std::vector<FakeCloud::SearchCall> FakeCloud::search_calls() const {
  std::vector<SearchCall> calls;
  for (const auto& request : requests("POST", kSearchPath)) {
    auto authorization = request.header("Authorization");
    // Parsing with exceptions turned off lets a malformed body come back as a discarded value
    // instead of ending the test. The header is copied into its own string so the record does not
    // depend on the request.
    calls.push_back({nlohmann::json::parse(request.body, nullptr, false),
                     authorization ? std::optional<std::string>(*authorization) : std::nullopt});
    // A discarded value is replaced by null, which means a body that is literally null looks the
    // same as one that was not JSON.
    if (calls.back().body.is_discarded()) calls.back().body = nullptr;
  }
  return calls;
}

Reply FakeCloud::search_results(const nlohmann::json& results, std::string_view query) {
  return json(200, {{"query", query}, {"results", results}});
}

std::string FakeCloud::base_url() const { return service_.url(); }
std::uint16_t FakeCloud::port() const { return service_.port(); }

std::vector<http::ServerRequest> FakeCloud::requests() const { return service_.requests(); }

std::vector<http::ServerRequest> FakeCloud::requests(std::string_view method, std::string_view path) const {
  std::vector<http::ServerRequest> matching;
  for (auto& r : service_.requests())
    if (r.method == method && r.path() == path) matching.push_back(std::move(r));
  return matching;
}

// The result is a view into request.target, so the request has to outlive it. "/x?a=1" gives
// "a=1", and a target without '?' gives an empty view.
std::string_view FakeCloud::query(const http::ServerRequest& request) {
  auto mark = request.target.find('?');
  return mark == std::string::npos ? std::string_view{} : std::string_view(request.target).substr(mark + 1);
}

// Walks the pieces between '&' signs and returns the first match. The name is compared undecoded,
// and a parameter without '=' or with nothing after it gives the same empty result as an absent
// one.
std::string FakeCloud::query_param(const http::ServerRequest& request, std::string_view name) {
  auto rest = query(request);
  while (!rest.empty()) {
    auto piece = rest.substr(0, rest.find('&'));
    // Removes the piece and its '&'. For "a=1&b=2" that is 4 characters; the last piece has no
    // '&', so the count is capped at what is left.
    rest.remove_prefix(std::min(rest.size(), piece.size() + 1));
    auto eq = piece.find('=');
    if (piece.substr(0, eq) != name) continue;
    std::string value;
    auto raw_value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    for (std::size_t i = 0; i < raw_value.size(); ++i) {
      // Both digits must be present and valid: "%2F" becomes 2 * 16 + 15 = 47, a slash, while
      // "%zz" or a trailing "%4" stays as written. The loop's own step passes the percent sign and
      // the extra 2 passes the digits.
      if (raw_value[i] == '%' && i + 2 < raw_value.size() && hex(raw_value[i + 1]) >= 0 && hex(raw_value[i + 2]) >= 0) {
        value += static_cast<char>(hex(raw_value[i + 1]) * 16 + hex(raw_value[i + 2]));
        i += 2;
      } else {
        // A bare plus means a space in a query; a real plus has to arrive as "%2B".
        value += raw_value[i] == '+' ? ' ' : raw_value[i];
      }
    }
    return value;
  }
  return {};
}

// The last part is fixed text, not computed from the first two, so the token suits only code that
// reads the payload without verifying it.
std::string FakeCloud::jwt(const nlohmann::json& payload) {
  return encode(R"({"alg":"none","typ":"JWT"})") + "." + encode(payload.dump()) + ".sig";
}

// The expiry exists only inside the access token, so a client has to decode the token to learn it.
// The user id goes into both the token and the user object, which keeps them in agreement.
nlohmann::json FakeCloud::token_answer(std::string_view user_id, std::string_view email, std::int64_t exp,
                                       std::string_view refresh_token) {
  return {{"tokens", {{"access_token", jwt({{"sub", user_id}, {"exp", exp}})}, {"refresh_token", refresh_token}}},
          {"user", {{"id", user_id}, {"email", email}}}};
}

nlohmann::json FakeCloud::receipt(std::string_view id) {
  return {{"id", id}, {"status", "received"}, {"accepted_at", "2026-01-02T03:04:05Z"}};
}

// Replies of a route queue up, so calling this after a test scripted one of these paths puts the
// healthy answer behind the test's own. GET and POST on "/bug-reports" are separate routes.
void FakeCloud::serve_support_paths(const nlohmann::json& history_items) {
  for (const char* path : {"/healthz", "/version", "/me"}) on_json("GET", path, 200, {{"ok", true}});
  on_json("POST", "/bug-reports", 201, receipt("br-1"));
  on_json("POST", "/support/messages", 201, receipt("sm-1"));
  on_json("GET", "/bug-reports", 200, {{"items", history_items}});
}

}  // namespace orvane::fakes

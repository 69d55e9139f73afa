// The vendor cloud for tests, on the fake service: a loopback server that
// records every request (method, path, query, headers, raw body) and answers
// each path as the test scripted it: a JSON or raw body with any status, an
// answer held back past a client's time-out, or a connection dropped without
// an answer. Unscripted paths answer 404. Shared by every test that talks to
// the cloud; later areas add their own helpers beside the account ones here.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_service.hpp"

namespace orvane::fakes {

class FakeCloud {
 public:
  explicit FakeCloud(boost::asio::any_io_executor executor);

  // Answers of one method and path, in order; the last one repeats.
  void on(std::string method, std::string path, Reply reply);
  void on_json(std::string method, std::string path, int status, const nlohmann::json& body);

  static Reply json(int status, const nlohmann::json& body);
  static Reply raw(int status, std::string body, std::string content_type = "text/plain");
  // Holds the answer back for `delay` (longer than the client waits).
  static Reply hang(std::chrono::milliseconds delay);
  // Closes the connection without an answer. The HTTP client retries once
  // when a kept-alive connection dies like this, so script it as the last
  // (repeating) reply of its route.
  static Reply dropped();

  // The internet search, POST "/v1/internet/search": its scripted answers
  // (in order, the last repeating) and what each request carried.
  static constexpr std::string_view kSearchPath = "/v1/internet/search";
  struct SearchCall {
    nlohmann::json body;                       // null when the body was not JSON
    std::optional<std::string> authorization;  // absent when no header was sent
  };
  void on_search(Reply reply);
  std::vector<SearchCall> search_calls() const;
  // A 200 search answer echoing `query` with these results.
  static Reply search_results(const nlohmann::json& results, std::string_view query = "q");

  // "http://127.0.0.1:<port>", the value of the orvane_proxy_url setting.
  std::string base_url() const;
  std::uint16_t port() const;

  std::vector<http::ServerRequest> requests() const;
  std::vector<http::ServerRequest> requests(std::string_view method, std::string_view path) const;
  static std::string_view query(const http::ServerRequest& request);
  // The decoded value of one query parameter, empty when absent.
  static std::string query_param(const http::ServerRequest& request, std::string_view name);

  // An unsigned three-part JWT with this payload.
  static std::string jwt(const nlohmann::json& payload);
  // A sign-in or refresh answer: tokens nested under "tokens", the user given.
  static nlohmann::json token_answer(std::string_view user_id, std::string_view email, std::int64_t exp,
                                     std::string_view refresh_token = "refresh-1");

  // The cloud's receipt for a bug report or a support message.
  static nlohmann::json receipt(std::string_view id);
  // Scripts the support paths answering as a healthy cloud does: the
  // connectivity GETs "/healthz", "/version" and "/me" with 200, POST
  // "/bug-reports" and "/support/messages" with a receipt, and GET
  // "/bug-reports" (the history) with the given items.
  void serve_support_paths(const nlohmann::json& history_items = nlohmann::json::array());

 private:
  FakeService service_;
};

}  // namespace orvane::fakes

/*
 * Answers the server-list route with one stored reply that the setters replace as a whole, so the
 * latest call decides every later answer. The handler copies that reply and records the request
 * target under the same lock, then builds the response unlocked. Before any setter runs, the list
 * is empty with status 200.
 */
#include "fakes/fake_mcp_registry.hpp"

#include <mutex>

namespace orvane::fakes {

struct FakeMcpRegistry::State {
  std::mutex mu;
  Reply reply{.status = 200, .body = R"({"servers":[]})"};
  std::vector<std::string> targets;
};

FakeMcpRegistry::FakeMcpRegistry(boost::asio::any_io_executor executor)
    : state_(std::make_shared<State>()), service_(std::move(executor)) {
  service_.on_call("GET", "/v0.1/servers", [state = state_](http::ServerRequest request) -> runtime::Task<http::ServerResponse> {
    Reply reply;
    {
      std::lock_guard lk(state->mu);
      reply = state->reply;
      // Recorded whatever the reply is, so requests that are dropped or fail show up in targets()
      // too.
      state->targets.push_back(request.target);
    }
    http::ServerResponse response{.status = reply.status, .headers = reply.headers, .body = reply.body};
    // Taking over the socket and closing it unwritten means the client sees the connection end
    // without even a status line.
    if (reply.drop) response.upgrade = [](boost::asio::ip::tcp::socket socket) -> runtime::Task<void> {
      boost::system::error_code ec;
      socket.close(ec);
      co_return;
    };
    co_return response;
  });
}

FakeMcpRegistry::~FakeMcpRegistry() = default;

void FakeMcpRegistry::serve(nlohmann::json entries) {
  // The count is taken from the entries: an array of three gives "count": 3.
  nlohmann::json body = {{"servers", entries}, {"metadata", {{"count", entries.size()}}}};
  std::lock_guard lk(state_->mu);
  state_->reply = Reply{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

void FakeMcpRegistry::fail_with(int status) {
  std::lock_guard lk(state_->mu);
  state_->reply = Reply{.status = status, .body = R"({"title":"Service Unavailable"})"};
}

void FakeMcpRegistry::answer_body(std::string body) {
  std::lock_guard lk(state_->mu);
  // Sent as given, without a JSON check or a Content-Type, so it can be malformed on purpose.
  state_->reply = Reply{.status = 200, .body = std::move(body)};
}

void FakeMcpRegistry::answer_nothing() {
  std::lock_guard lk(state_->mu);
  state_->reply = Reply{.drop = true};
}

std::vector<std::string> FakeMcpRegistry::targets() const {
  std::lock_guard lk(state_->mu);
  return state_->targets;
}

std::string FakeMcpRegistry::base_url() const { return service_.url(); }

nlohmann::json registry_entry(std::string name, nlohmann::json fields, nlohmann::json meta) {
  // Set after the caller's fields, so the name argument wins over a "name" among them.
  fields["name"] = std::move(name);
  nlohmann::json entry = {{"server", std::move(fields)}};
  if (!meta.is_null()) entry["_meta"] = std::move(meta);
  return entry;
}

}  // namespace orvane::fakes

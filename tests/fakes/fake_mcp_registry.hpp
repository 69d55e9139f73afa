// A loopback stand-in for the official MCP Registry's server list:
// GET /v0.1/servers?limit=N answers the chosen server entries (each with its
// `server` record and optional `_meta`), an error status, a body that is not
// a server list, or nothing at all (the connection closed unanswered).
// Every request is recorded with its target.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_service.hpp"

namespace orvane::fakes {

class FakeMcpRegistry {
 public:
  explicit FakeMcpRegistry(boost::asio::any_io_executor executor);
  ~FakeMcpRegistry();

  // {"servers": entries, "metadata": {"count": N}}.
  void serve(nlohmann::json entries);
  void fail_with(int status);
  void answer_body(std::string body);
  void answer_nothing();

  // The targets ("/v0.1/servers?limit=50") of every request, in order.
  std::vector<std::string> targets() const;
  std::string base_url() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  FakeService service_;
};

// One server entry: a `server` record of the name and any further fields,
// and `_meta` unless null.
nlohmann::json registry_entry(std::string name, nlohmann::json fields = nlohmann::json::object(),
                              nlohmann::json meta = nullptr);

}  // namespace orvane::fakes

// A legacy HTTP + SSE MCP server on the fake service. GET /sse streams an
// "endpoint" event, then the answers to the messages POSTed to /message:
// initialize, tools/list (one "echo" tool) and tools/call (the arguments
// echoed as text). Tests may push raw event text onto the open stream, change
// the endpoint text, and make the POSTs fail with a status.
#pragma once

#include <memory>
#include <string>

#include "fakes/fake_service.hpp"

namespace orvane::fakes {

class FakeMcpSse {
 public:
  struct Options {
    std::string endpoint = "/message?session=1";  // as announced, relative or absolute
    int post_status = 202;
  };

  FakeMcpSse(boost::asio::any_io_executor executor, Options options);
  ~FakeMcpSse();

  std::string sse_url() const { return service_.url("/sse"); }
  FakeService& service() { return service_; }
  // Raw event-stream text for the open stream, e.g. "data: {...}\n\n".
  void push_raw(std::string text);
  std::size_t posts() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  FakeService service_;
};

}  // namespace orvane::fakes

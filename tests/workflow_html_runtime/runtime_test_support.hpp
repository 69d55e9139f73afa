// The HTML runtime tests' fixture: the dispatcher over a fake shell whose
// data folder is a scratch folder, the runtime started on a port reserved for
// it and named in ORVANE_WORKFLOW_HTML_RUNTIME_PORT, and a raw socket client
// that sends bytes and reads whatever comes back until the server closes.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <thread>

#include "ipc/dispatch_harness.hpp"
#include "storage/storage_test_support.hpp"
#include "support/ports.hpp"
#include "support/scoped_env.hpp"
#include "workflow_html_runtime/runtime_state.hpp"

namespace orvane::workflow_html_runtime::testing {

namespace fs = std::filesystem;
using tcp = boost::asio::ip::tcp;

// Sends `bytes` (then half-closes when asked) and reads to the end.
inline std::string raw_exchange(std::uint16_t port, const std::string& bytes, bool half_close = false) {
  boost::asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port), ec);
  if (ec) return "connect failed: " + ec.message();
  boost::asio::write(socket, boost::asio::buffer(bytes), ec);
  if (half_close) socket.shutdown(tcp::socket::shutdown_send, ec);
  std::string answer;
  boost::asio::read(socket, boost::asio::dynamic_buffer(answer), ec);
  return answer;
}

inline std::string body_of(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : response.substr(at + 4);
}

class HtmlRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness.shell.data_dir = dir.path();
    start();
  }

  void start() {
    auto started = WorkflowHtmlRuntimeState::start(harness.shell, harness.runtime());
    ASSERT_TRUE(started) << started.error().display();
    state = *started;
    harness.state.manage(state);
    for (int i = 0; i < 400; ++i) {
      auto status = state->status();
      if (status.error) ADD_FAILURE() << "the runtime did not bind " << port << ": " << *status.error;
      if (status.available || status.error) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the runtime never bound";
  }

  std::string post_execute(const std::string& token_header, const std::string& body) {
    return raw_exchange(port, "POST /api/execute HTTP/1.1\r\nHost: x\r\n" + token_header +
                              "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body);
  }

  storage::testing::TempDir dir;
  const orvane::testing::ReservedPort reserved;
  std::uint16_t port = reserved.port();
  orvane::testing::ScopedEnv port_env{"ORVANE_WORKFLOW_HTML_RUNTIME_PORT", std::to_string(port)};
  orvane::testing::DispatchHarness harness;
  std::shared_ptr<WorkflowHtmlRuntimeState> state;
};

}  // namespace orvane::workflow_html_runtime::testing

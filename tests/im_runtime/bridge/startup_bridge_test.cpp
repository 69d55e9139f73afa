// The bridge as start-up leaves it in the real binary: listening on a new
// loopback port at every start, kept alive after the start-up task is done,
// and answering without a token only what needs none.
#include <gtest/gtest.h>


#include "im_runtime/bridge/bridge_test_support.hpp"
#include "support/binary_runner.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace orvane::im_runtime::bridge {
namespace startup_bridge_test {

namespace fs = std::filesystem;

class StartupBridgeTest : public ::testing::Test {
 protected:
  // The port the start logged, once the start-up task handed over.
  std::uint16_t started_port() {
    std::uint16_t port = 0;
    bool handed_over = false;
    const bool started = orvane::testing::eventually([&] {
      port = 0;
      handed_over = false;
      for (const auto& entry : orvane::testing::headless_log_entries(dir_)) {
        const std::string message = entry["fields"].value("message", "");
        if (message == "本地 IM ACP bridge 已启动") port = entry["fields"].value("port", std::uint16_t{0});
        if (message == "StorageEngine + ConfigService 已注入 AppState") handed_over = true;
      }
      return port != 0 && handed_over;
    });
    return started ? port : 0;
  }

  orvane::testing::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

TEST_F(StartupBridgeTest, EachStartListensOnANewPortThatOutlivesTheStartUpTask) {
  std::vector<std::uint16_t> ports;
  for (int start = 0; start < 2; ++start) {
    orvane::testing::BinaryRun run(dir_, {}, orvane::testing::headless_env(dir_));
    ASSERT_TRUE(run.wait_for_line("ORVANE_SHELL_URL=")) << run.err();
    const std::uint16_t port = started_port();
    ASSERT_NE(port, 0) << run.err();
    ports.push_back(port);
    EXPECT_EQ(testing::send_raw(port, testing::request_text("GET", "/v1/acp/events", "", std::nullopt)),
              "HTTP/1.1 404 Not Found\r\ncontent-type: application/json; charset=utf-8\r\ncontent-length: 63\r\n"
              "connection: close\r\n\r\n{\"error\":{\"code\":\"not_found\",\"message\":\"not_found\"},\"ok\":false}");
    auto refused = testing::parse_answer(
        testing::send_raw(port, testing::request_text("POST", "/v1/acp/session/new", "{}", "im_" + std::string(32, 'f'))));
    EXPECT_EQ(refused.status, 401);
    // Before the first start's diagnostics are read again by the second.
    run.terminate();
    EXPECT_EQ(run.wait(), 0) << run.err();
    fs::remove(orvane::testing::headless_log_path(dir_));
  }
  EXPECT_NE(ports[0], ports[1]);
}

}  // namespace startup_bridge_test
}  // namespace orvane::im_runtime::bridge

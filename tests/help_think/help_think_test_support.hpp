// The Help Think tests' fixture: the chat fixture (dispatcher, settings and
// storage on a real database, fake cloud) signed in as "user-1", with the
// real gateway on the fake cloud's managed completion path, and a capture of
// every log event.
#pragma once

#include "commands/chat_test_support.hpp"
#include "fakes/fake_llm_provider.hpp"
#include "llm/client/provider_gateway.hpp"
#include "support/log_capture.hpp"

namespace orvane::testing {

class HelpThinkTest : public ChatTest {
 protected:
  static constexpr const char* kChatPath = "/v1/chat/completions";

  void SetUp() override {
    ChatTest::SetUp();
    logging::install(logging::Filter::parse_or_default("info"), {events, logs});
    signed_in(orvane::auth::now_unix_seconds() + 3600);
    auto built = llm::client::ProviderGateway::create(
        llm::LlmConfig{.proxy_url = cloud.base_url(), .model = "deepseek-v4-flash", .device_token = settings().device_token.value_or(""),
                       .timeout_secs = 10, .max_retries = 0},
        harness.runtime().executor());
    ASSERT_TRUE(built.has_value());
    gateway = (*built)->with_storage(engine)->with_config_service(cfg);
    harness.state.manage<llm::LlmGateway>(gateway);
  }

  // The model answers with this message content (a string, or null for none).
  void model_says(const ipc::Json& content) {
    ipc::Json message{{"role", "assistant"}};
    if (!content.is_null()) message["content"] = content;
    cloud.on_json("POST", kChatPath, 200, fakes::FakeLlmProvider::completion(message));
  }
  std::vector<http::ServerRequest> model_requests() const { return cloud.requests("POST", kChatPath); }

  ipc::Json assess(const ipc::Json& args) {
    auto answer = call("help_think_assess", args);
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    return page_json(answer);
  }

  std::shared_ptr<LogCapture> logs = std::make_shared<LogCapture>();
  std::shared_ptr<llm::client::ProviderGateway> gateway;
};

}  // namespace orvane::testing

// The gateway tests' fixture: a provider service, settings and storage on a
// real database file (secrets in the in-memory credential store), the fake
// LLM provider on loopback as both the managed proxy and own-key endpoint,
// and a ProviderGateway over them with short cool-down and idle limits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fakes/fake_llm_provider.hpp"
#include "llm/client/provider_gateway.hpp"
#include "llm/provider/service.hpp"
#include "llm/provider/provider_test_support.hpp"
#include "support/log_capture.hpp"

namespace orvane::llm::testing {

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs = orvane::testing::capture_logs("info");
    auto record = f.config->get();
    record.orvane_proxy_url = fake.url();
    record.device_token = "token-1";
    ASSERT_TRUE(f.run(f.config->update(record)).has_value());
    auto built = client::ProviderGateway::create(LlmConfig{.proxy_url = fake.url(), .model = "deepseek-v4-flash",
                                                           .device_token = "token-1", .timeout_secs = 10, .max_retries = 2},
                                                 rt.executor());
    ASSERT_TRUE(built.has_value());
    gateway = (*built)->with_storage(f.storage)->with_config_service(f.config);
    gateway->shared().probe_cooldown = std::chrono::milliseconds(200);
    gateway->shared().replay_pause = std::chrono::milliseconds(10);
  }
  void TearDown() override { logging::install(logging::Filter::parse_or_default("info"), {}); }

  template <typename T>
  T run(runtime::Task<T> task) {
    return f.run(std::move(task));
  }

  // Rows are handed to the write actor without waiting; wait for them.
  std::string wait_scalar(const std::string& sql, const std::string& expected) {
    std::string value;
    for (int i = 0; i < 200; ++i) {
      value = f.scalar(sql);
      if (value == expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return value;
  }

  // An own-key account on the fake (OpenAI-compatible) as the default route.
  void byok_default_route(std::string account_id = "acc-1") {
    provider::UpsertProviderAccountRequest r{account_id, "openai_compatible", "Fake", "api_key",
                                             {{"baseUrl", fake.url("/v1")}}, {{"apiKey", "sk-fake"}}, true};
    auto saved = f.run(f.service->upsert_account(r));
    ASSERT_TRUE(saved.has_value()) << saved.error().display();
    f.exec("UPDATE llm_provider_accounts SET verification_status = 'verified' WHERE id = '" + account_id + "'");
    provider::ModelRoute route{provider::LlmAccessMode::Byok, "openai_compatible", account_id, "fake-model"};
    auto set = f.run(f.service->set_default_route(route));
    ASSERT_TRUE(set.has_value()) << set.error().display();
    gateway->with_provider_service(f.service);
  }

  static CompletionParams hello() {
    CompletionParams p;
    p.messages = {LlmMessage{.role = "user", .content = "hi"}};
    return p;
  }

  static Json hello_body() { return Json{{"model", "deepseek-v4-flash"}, {"messages", Json::array()}}; }

  // Every item of a stream, up to its end.
  std::vector<StreamItem> drain(StreamReceiver receiver) {
    return run([](StreamReceiver r) -> runtime::Task<std::vector<StreamItem>> {
      std::vector<StreamItem> items;
      while (auto item = co_await r.receive()) items.push_back(std::move(*item));
      co_return items;
    }(std::move(receiver)));
  }

  runtime::Runtime rt{2, 1};
  provider::testing::ProviderFixture f{rt};
  fakes::FakeLlmProvider fake{rt.executor()};
  std::shared_ptr<client::ProviderGateway> gateway;
  std::shared_ptr<orvane::testing::LogCapture> logs;
};

inline const StreamChunk& chunk_of(const StreamItem& item) {
  static const StreamChunk none;
  const auto* c = std::get_if<StreamChunk>(&item);
  EXPECT_NE(c, nullptr) << "an error item: " << std::get<OrvaneError>(item).display();
  return c ? *c : none;
}

inline std::string error_of(const StreamItem& item) {
  const auto* e = std::get_if<OrvaneError>(&item);
  EXPECT_NE(e, nullptr) << "a chunk, not an error";
  return e ? e->display() : std::string();
}

}  // namespace orvane::llm::testing

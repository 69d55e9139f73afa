// What the bridge tests share: a scripted agent runtime (events, lags and the
// end pushed by the test; a bind that can be held; every call recorded), the
// bridge started over it and a real database, and a raw loopback client that
// writes bytes as they are and reads everything up to the close.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <mutex>

#include "fakes/block_on.hpp"
#include "im_runtime/bridge/agent_bridge.hpp"
#include "llm/provider/provider_test_support.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/timer.hpp"
#include "support/eventually.hpp"

namespace orvane::im_runtime::bridge::testing {

namespace fs = std::filesystem;
namespace product = agent_runtime::product;
using nlohmann::json;
using Item = std::expected<json, runtime::BroadcastError>;

// Adapts a shared channel to the EventStream the bridge reads. There are two layers of failure: a
// missing item from the channel becomes runtime::Closed, while an item that is itself an error,
// such as a pushed Lagged, passes through unchanged.
class ScriptedStream final : public EventStream {
 public:
  explicit ScriptedStream(std::shared_ptr<runtime::Channel<Item>> channel) : channel_(std::move(channel)) {}
  runtime::Task<Item> receive() override {
    auto item = co_await channel_->receive();
    if (!item) co_return std::unexpected(runtime::Closed{});
    co_return std::move(*item);
  }

 private:
  std::shared_ptr<runtime::Channel<Item>> channel_;
};

// The bridge calls this from its own threads while the test reads from another, so the records and
// the held senders are touched under mutex_. The scripting fields are plain and unlocked, which is
// why they must be set before the calls they affect.
class ScriptedRuntime final : public BridgeRuntime {
 public:
  // The result is checked because a refused event would shift the cursor numbers the tests count
  // on.
  void send_product(json value) { ASSERT_EQ(product_->try_send(Item(std::move(value))), runtime::TrySend::sent); }
  void send_permission(json value) { ASSERT_EQ(permission_->try_send(Item(std::move(value))), runtime::TrySend::sent); }
  // The lag travels as an error item through the same channel as the events, so it keeps its place
  // between those pushed before and after it.
  void lag_product(std::uint64_t missed) {
    ASSERT_EQ(product_->try_send(Item(std::unexpected(runtime::Lagged{missed}))), runtime::TrySend::sent);
  }
  void close() {
    product_->close();
    permission_->close();
  }

  // Binds wait from now on until `release_binds`.
  void hold_binds() { hold_ = true; }
  // hold_ is cleared before the swap so that no bind is stranded: one that took the lock earlier
  // is already in held_ and gets woken, and one that takes it later sees false and does not wait.
  void release_binds() {
    hold_ = false;
    std::vector<runtime::Oneshot<std::monostate>::Sender> held;
    {
      std::lock_guard lock(mutex_);
      held.swap(held_);
    }
    // Sent after the lock is dropped, because a woken bind can lead on to run, which takes mutex_
    // itself.
    for (auto& sender : held) sender.send(std::monostate{});
  }
  std::size_t held_binds() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

  // Records first, then waits, then looks at bind_error, so a held bind is already visible in
  // `binds` and an error applies once it is released.
  runtime::Task<Result<void>> bind_session(product::SessionBindRequest request) override {
    std::optional<runtime::Oneshot<std::monostate>::Receiver> wait;
    {
      // The scope ends before the co_await: keeping the mutex across the suspension would block
      // release_binds, the call that has to wake it.
      std::lock_guard lock(mutex_);
      binds.push_back(request);
      if (hold_) {
        auto [sender, receiver] = runtime::Oneshot<std::monostate>::create();
        held_.push_back(std::move(sender));
        wait.emplace(std::move(receiver));
      }
    }
    if (wait) (void)co_await wait->receive();
    if (bind_error) co_return fail(*bind_error);
    co_return Result<void>{};
  }

  runtime::Task<Result<std::string>> run(product::AgentRunRequest request) override {
    std::string execution;
    {
      std::lock_guard lock(mutex_);
      runs.push_back(request);
      // The id counts recorded runs over all sessions: the first is exec-1, the second exec-2. A
      // run that then fails with run_error has already used up its number.
      execution = "exec-" + std::to_string(runs.size());
    }
    if (run_error) co_return fail(*run_error);
    // Pushes the settled event while the caller still waits for the id. The 200 ms give the bridge
    // time to take the event before it can register the execution.
    if (settle_before_answer) {
      send_product({{"sessionId", request.session_id}, {"executionId", execution}, {"event", {{"kind", "settled"}}}});
      co_await runtime::sleep_for(std::chrono::milliseconds(200));
    }
    co_return execution;
  }

  // Records the id and pushes no settled event, so a session that is free after a cancel was freed
  // by the bridge.
  runtime::Task<Result<void>> cancel(std::string execution_id) override {
    std::lock_guard lock(mutex_);
    cancels.push_back(execution_id);
    co_return Result<void>{};
  }

  runtime::Task<Result<void>> respond_extension_ui(product::ExtensionUiResponse response,
                                                   std::string session_id) override {
    std::lock_guard lock(mutex_);
    responses.emplace_back(std::move(response), std::move(session_id));
    co_return Result<void>{};
  }

  // Returns pending_trust whatever the session and does not reset it, so a later answer of 0 with
  // the field still set means this was not called.
  runtime::Task<std::size_t> cancel_pending_project_trust_requests(std::string session_id) override {
    std::lock_guard lock(mutex_);
    trust_cancelled.push_back(session_id);
    co_return pending_trust;
  }

  // The channels exist from construction, so events pushed before the bridge subscribes are queued
  // for it.
  std::unique_ptr<EventStream> subscribe_product_events() override { return std::make_unique<ScriptedStream>(product_); }
  std::unique_ptr<EventStream> subscribe_extension_ui_requests() override {
    return std::make_unique<ScriptedStream>(permission_);
  }

  // Pass one of this object's own record vectors. The copy is made under the lock, so the test can
  // inspect it while the bridge keeps appending.
  template <typename T>
  std::vector<T> copy(const std::vector<T>& records) {
    std::lock_guard lock(mutex_);
    return records;
  }

  // Scripting, set before the calls they affect.
  std::optional<OrvaneError> bind_error;
  std::optional<OrvaneError> run_error;
  bool settle_before_answer = false;
  std::size_t pending_trust = 0;

  // Records, read through `copy`.
  std::vector<product::SessionBindRequest> binds;
  std::vector<product::AgentRunRequest> runs;
  std::vector<std::string> cancels;
  std::vector<std::pair<product::ExtensionUiResponse, std::string>> responses;
  std::vector<std::string> trust_cancelled;

 private:
  // Room for four times the 2048 events the bridge's ring keeps, so an eviction test can push a
  // whole ring without waiting for the reader.
  std::shared_ptr<runtime::Channel<Item>> product_ = std::make_shared<runtime::Channel<Item>>(8192);
  std::shared_ptr<runtime::Channel<Item>> permission_ = std::make_shared<runtime::Channel<Item>>(8192);
  // Atomic because hold_binds and release_binds write it without mutex_.
  std::atomic<bool> hold_{false};
  std::mutex mutex_;
  std::vector<runtime::Oneshot<std::monostate>::Sender> held_;
};

// Writes `bytes` (after which it shuts its sending side when asked) and
// returns every byte received until the server closed; errors end it early.
inline std::string send_raw(std::uint16_t port, std::string_view bytes, bool close_sending = false) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  // With an error_code passed, failures do not throw: a refused connection gives an empty string,
  // which parse_answer then reports as no answer.
  boost::system::error_code error;
  socket.connect({asio::ip::address_v4::loopback(), port}, error);
  if (error) return {};
  asio::write(socket, asio::buffer(bytes), error);
  if (close_sending) socket.shutdown(asio::ip::tcp::socket::shutdown_send, error);
  std::string received;
  // Reads until an error, and the normal one is end of file at the server's close. The error is
  // therefore ignored and the bytes so far are the result; a server that kept the connection open
  // would block here.
  asio::read(socket, asio::dynamic_buffer(received), error);
  return received;
}

// Without a token the Authorization header is left out altogether. Content-Length counts bytes, so
// UTF-8 text is measured as sent.
inline std::string request_text(std::string_view method, std::string_view path, std::string_view body,
                                 std::optional<std::string_view> token) {
  std::string text = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (token) text += "Authorization: Bearer " + std::string(*token) + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  text += body;
  return text;
}

struct Answer {
  int status = 0;
  json body;
  // The result of a success, or the public code of a failure.
  json result() const { return body.value("result", json()); }
  // Gives "" when there is no error, also on the null body of an unparsed answer, so comparing
  // with an expected code fails cleanly.
  std::string code() const { return body.contains("error") ? body["error"].value("code", "") : ""; }
};

inline Answer parse_answer(const std::string& bytes) {
  Answer answer;
  const auto head_end = bytes.find("\r\n\r\n");
  if (!bytes.starts_with("HTTP/1.1 ") || head_end == std::string::npos) {
    ADD_FAILURE() << "no answer: " << bytes;
    return answer;
  }
  // The prefix "HTTP/1.1 " is 9 characters long, so "HTTP/1.1 200 OK" yields 200. The body starts
  // 4 bytes past head_end, after the blank line.
  answer.status = std::stoi(bytes.substr(9, 3));
  answer.body = json::parse(bytes.substr(head_end + 4));
  return answer;
}

// Tests adjust `limits` in their constructor, because SetUp starts the bridge with them. The
// bridge, the scripted agent and the provider services then live for one test.
class BridgeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_folder());
    // Gives prompts a model route to resolve when their session names none.
    auto route = run(providers.service->set_default_route(llm::provider::ModelRoute::managed("orvane-model")));
    ASSERT_TRUE(route) << route.error().display();
    start();
  }
  // Runs even when SetUp failed, hence the check of handle. The event streams are closed before
  // the bridge is shut down.
  void TearDown() override {
    agent->close();
    if (handle) run(handle->shutdown());
  }

  void start() {
    BridgeServices services{agent, providers.storage, providers.service, providers.config, data_folder(), limits};
    auto started = start_agent_bridge(rt.executor(), std::move(services));
    ASSERT_TRUE(started) << started.error().display();
    handle = *started;
    port = handle->port();
  }

  template <typename T>
  T run(runtime::Task<T> task) {
    return fakes::block_on(rt, std::move(task));
  }

  fs::path data_folder() const { return providers.dir.path() / "im-runtime" / "data"; }

  Answer post(std::string_view path, const json& body) { return post_text(path, body.dump()); }
  Answer post_text(std::string_view path, std::string_view body) {
    return parse_answer(send_raw(port, request_text("POST", path, body, handle->token())));
  }

  std::string new_session() {
    auto created = post("/v1/acp/session/new", json::object());
    EXPECT_EQ(created.status, 200) << created.body;
    return created.result().value("sessionId", "");
  }
  // Writes the row directly, for kinds and states the routes do not create. The values are spliced
  // into the SQL, so they must not contain a single quote.
  void insert_session(const std::string& id, const std::string& adapter_kind, const std::string& status = "active") {
    providers.exec("INSERT INTO chat_sessions (id, status, adapter_kind) VALUES ('" + id + "', '" + status + "', '" +
                   adapter_kind + "')");
  }
  Answer prompt(const std::string& session, const std::string& text = "hello",
                const std::vector<std::string>& files = {}) {
    return post("/v1/acp/session/prompt", {{"sessionId", session}, {"prompt", text}, {"fileReferences", files}});
  }
  // The cursor is shared by all sessions, so the id sent here need not belong to one.
  std::uint64_t latest_cursor() {
    return post("/v1/acp/events/cursor", {{"sessionId", "any"}}).result().value("cursor", std::uint64_t{0});
  }
  // Waits until the bridge has taken `cursor` (pushed events or gap marks).
  void wait_for_cursor(std::uint64_t cursor) {
    // Compares with >= because further events may have been taken between two looks.
    ASSERT_TRUE(orvane::testing::eventually([&] { return latest_cursor() >= cursor; })) << latest_cursor();
  }
  static json settled(const std::string& session, const std::string& execution) {
    return {{"sessionId", session}, {"executionId", execution}, {"event", {{"kind", "settled"}}}};
  }

  // Declared first so that it is destroyed last, after the services, the agent and the bridge
  // handle that use it.
  runtime::Runtime rt{4};
  llm::provider::testing::ProviderFixture providers{rt};
  std::shared_ptr<ScriptedRuntime> agent = std::make_shared<ScriptedRuntime>();
  BridgeLimits limits{};
  std::shared_ptr<ImAgentBridgeHandle> handle;
  std::uint16_t port = 0;
};

}  // namespace orvane::im_runtime::bridge::testing

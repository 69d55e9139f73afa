// A loopback LLM provider for tests, on the fake service: routes answer in
// the providers' wire formats (OpenAI-style chat completions and their SSE
// streams, Anthropic messages, Gemini, Cohere, Bedrock's binary event
// stream), and streams can pause between pieces and cut lines or multi-byte
// characters anywhere. The managed proxy's path is served the same way.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_service.hpp"

namespace orvane::fakes {

class FakeLlmProvider {
 public:
  static constexpr std::string_view kChatPath = "/v1/chat/completions";

  explicit FakeLlmProvider(boost::asio::any_io_executor executor) : service_(std::move(executor)) {}

  void on(std::string method, std::string path, Reply reply) { service_.on(std::move(method), std::move(path), std::move(reply)); }
  void on_chat(Reply reply) { on("POST", std::string(kChatPath), std::move(reply)); }
  // The chat path answered by code (it wins over scripted replies).
  void on_chat_call(http::Handler handler) { service_.on_call("POST", std::string(kChatPath), std::move(handler)); }

  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "") const { return service_.url(path); }
  std::vector<http::ServerRequest> requests() const { return service_.requests(); }
  std::size_t finished_streams() const { return service_.finished_streams(); }

  static Reply json(int status, const nlohmann::json& body);
  // A chat-completions answer with one choice holding `message`.
  static nlohmann::json completion(nlohmann::json message, nlohmann::json usage = nullptr,
                                   std::string_view finish_reason = "stop");
  // "data: <payload>\n\n".
  static std::string sse_data(const nlohmann::json& payload);
  // The data line of a streamed chat-completions chunk with this delta.
  static std::string delta_line(const nlohmann::json& delta);
  // A streamed chat completion as the agent's OpenAI-style client reads it:
  // one chunk per reasoning piece ("reasoning_content"), then one per text
  // piece ("content"), the "stop" chunk, a usage chunk when `usage` is an
  // object ("prompt_tokens", "completion_tokens", ...), and "[DONE]". Every
  // piece after the first waits `pause`.
  static Reply chat_stream(const std::vector<std::string>& text, const std::vector<std::string>& reasoning = {},
                           const nlohmann::json& usage = nullptr,
                           std::chrono::milliseconds pause = std::chrono::milliseconds(0));
  // The bytes cut into pieces at the given offsets, each piece after `pause`.
  static std::vector<Chunk> cut(std::string_view bytes, std::vector<std::size_t> offsets,
                                std::chrono::milliseconds pause = std::chrono::milliseconds(0));
  // One AWS event-stream message (":message-type" event) with a JSON payload.
  static std::string aws_event(std::string_view event_type, const nlohmann::json& payload);
  static std::string aws_exception(std::string_view exception_type, const nlohmann::json& payload);

 private:
  FakeService service_;
};

}  // namespace orvane::fakes

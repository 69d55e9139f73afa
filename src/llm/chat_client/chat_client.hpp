// The multi-provider chat client: one chat call, one streamed chat call and a
// model listing, each sent to the target that the client's resolver gives for
// the model string. The wire protocol follows the target's adapter. A client
// is cheap to copy and safe to use from any task.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/chat_client/chat_types.hpp"
#include "llm/chat_client/service_target.hpp"
#include "runtime/runtime.hpp"

namespace orvane::llm::chat_client {

class StreamDecoder;

struct ClientSettings {
  std::chrono::milliseconds request_timeout{std::chrono::seconds(180)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
};

// A prepared streamed call. The request goes out on the first `next`, so a
// refusal or a broken connection arrives as a stream error. One reader.
class ChatStream {
 public:
  ChatStream(std::shared_ptr<http::Client> http, http::Request request, std::unique_ptr<StreamDecoder> decoder);
  ChatStream(ChatStream&&) noexcept;
  ChatStream& operator=(ChatStream&&) noexcept;
  ~ChatStream();

  // StreamStart first, then the answer's events; nullopt once the body ended
  // (after StreamEnd, or without it when the answer broke off).
  runtime::Task<Outcome<std::optional<StreamEvent>>> next();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class ChatClient {
 public:
  ChatClient(std::shared_ptr<http::Client> http, TargetResolver resolver = {}, ClientSettings settings = {});

  runtime::Task<Outcome<ChatResponse>> exec_chat(std::string model, ChatRequest request, ChatOptions options) const;
  // Fails only when the request cannot be built (credentials, data).
  Outcome<ChatStream> exec_chat_stream(std::string model, ChatRequest request, ChatOptions options) const;
  // Every model name the endpoint offers for the adapter; the endpoint
  // defaults to the adapter's own.
  runtime::Task<Outcome<std::vector<std::string>>> all_model_names(AdapterKind kind,
                                                                   std::optional<std::string> endpoint,
                                                                   AuthData auth) const;

  ServiceTarget resolve_target(std::string_view model) const;

 private:
  std::shared_ptr<http::Client> http_;
  TargetResolver resolver_;
  ClientSettings settings_;
};

}  // namespace orvane::llm::chat_client

// The seam between the chat client and one provider protocol: building the
// HTTP request of a chat call or a model listing, reading the answers back,
// and decoding a streamed answer into events. One stateless instance per
// protocol; stream decoders hold the state of one stream.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"
#include "llm/chat_client/chat_types.hpp"
#include "llm/chat_client/service_target.hpp"
#include "llm/sse_line_buffer.hpp"

namespace orvane::llm::chat_client {

class StreamDecoder {
 public:
  virtual ~StreamDecoder() = default;
  // Appends the events the bytes complete; an error ends the stream.
  virtual Outcome<void> feed(std::string_view bytes, std::vector<StreamEvent>& out) = 0;
  // The body ended: appends what the end completes (StreamEnd when the
  // protocol's end was seen or implied).
  virtual Outcome<void> finish(std::vector<StreamEvent>& out) = 0;
};

class WireFormat {
 public:
  virtual ~WireFormat() = default;
  virtual Outcome<http::Request> chat_request(const ServiceTarget& target, const ChatRequest& request,
                                              const ChatOptions& options, bool stream) const = 0;
  virtual Outcome<ChatResponse> read_response(const Json& body) const = 0;
  virtual std::unique_ptr<StreamDecoder> stream_decoder() const = 0;
  virtual Outcome<http::Request> models_request(const ServiceTarget& target) const = 0;
  virtual Outcome<std::vector<std::string>> read_models(const Json& body) const = 0;
};

const WireFormat& wire_format_for(AdapterKind kind);

// Shared by the formats.
namespace wire {

// A JSON POST to `url` with the body; the override of the target, when it is
// one, replaces URL and headers.
http::Request json_post(const ServiceTarget& target, std::string url, const Json& body, http::Headers auth_headers);
http::Request get(const ServiceTarget& target, std::string url, http::Headers auth_headers);
// The key of an ApiKey credential, or nothing.
const std::string* api_key(const AuthData& auth);
// The text of a failed answer: "HTTP <status>: <provider message or body
// preview>", sanitised.
Error http_error(int status, std::string_view body);
Error error(std::string_view text);
// The tool calls' arguments as they go over the wire (JSON text).
std::string arguments_text(const Json& arguments);
// Arguments text read back: its JSON value, or the text itself when not JSON.
Json arguments_value(std::string_view text);
std::optional<std::int64_t> count(const Json& object, std::string_view key);
const Json* member(const Json& object, std::string_view key);
std::string text_of(const Json& object, std::string_view key);
// Appends `item` to the last turn's `items_key` list when that turn has
// `role`, else opens a new turn: the providers want one turn per role change.
void append_turn(Json& turns, std::string_view items_key, std::string_view role, Json item);
// For the providers that take the system messages as one text: each joined
// to those before it by a blank line.
void append_system_text(std::string& system, std::string_view text);
// A model list answer: the non-empty `name_key` texts of the `list_key`
// array, each without `strip_prefix`.
Outcome<std::vector<std::string>> read_model_names(const Json& body, std::string_view list_key,
                                                   std::string_view name_key, std::string_view strip_prefix = {});

// An SSE body whose events are "data:" lines; other lines are dropped.
class SseDecoder : public StreamDecoder {
 public:
  Outcome<void> feed(std::string_view bytes, std::vector<StreamEvent>& out) override;

 protected:
  virtual Outcome<void> on_data(std::string_view payload, std::vector<StreamEvent>& out) = 0;
  bool has_partial_line() const { return lines_.has_partial(); }

 private:
  SseLineBuffer lines_;
};

}  // namespace wire

}  // namespace orvane::llm::chat_client

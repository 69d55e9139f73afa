/*
 * Builds the reply bodies and stream pieces that tests hand to the fake service: JSON completions,
 * server-sent events and AWS binary event-stream messages. The SSE builders all go through
 * sse_data, and the AWS ones join string headers and pass them with the payload to frame, which
 * adds lengths and checksums. The functions keep no state, so their results can be combined, for
 * instance by passing a whole stream to cut.
 */
#include "fakes/fake_llm_provider.hpp"

#include <zlib.h>

namespace orvane::fakes {

namespace {

// Most significant byte first, as the AWS framing needs: 258 becomes 00 00 01 02.
void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// Layout: one byte of name length, the name, type 7 (string), two bytes of value length, the
// value. ":message-type" with "event" takes 1 + 13 + 1 + 2 + 5 = 22 bytes. A name must stay within
// 255 bytes, or its length byte wraps.
std::string string_header(std::string_view name, std::string_view value) {
  std::string h;
  h.push_back(static_cast<char>(name.size()));
  h += name;
  h.push_back(7);
  h.push_back(static_cast<char>((value.size() >> 8) & 0xFF));
  h.push_back(static_cast<char>(value.size() & 0xFF));
  h += value;
  return h;
}

std::string frame(const std::string& headers, const std::string& payload) {
  std::string out;
  // The 16 covers four 4-byte fields: total length, header length and two checksums. With 22
  // header bytes and a 2-byte payload the total is 40.
  auto total = static_cast<std::uint32_t>(16 + headers.size() + payload.size());
  put32(out, total);
  put32(out, static_cast<std::uint32_t>(headers.size()));
  // The first checksum covers just the two lengths, so it must be taken before the headers are
  // added; the last covers everything before itself, this checksum included.
  put32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(out.data()), 8)));
  out += headers;
  out += payload;
  put32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size()))));
  return out;
}

}  // namespace

Reply FakeLlmProvider::json(int status, const nlohmann::json& body) {
  return Reply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

nlohmann::json FakeLlmProvider::completion(nlohmann::json message, nlohmann::json usage, std::string_view finish_reason) {
  nlohmann::json body{{"id", "chatcmpl-1"},
                      {"object", "chat.completion"},
                      {"model", "fake-model"},
                      {"choices", nlohmann::json::array({{{"index", 0}, {"message", std::move(message)}, {"finish_reason", finish_reason}}})}};
  if (!usage.is_null()) body["usage"] = std::move(usage);
  return body;
}

std::string FakeLlmProvider::sse_data(const nlohmann::json& payload) { return "data: " + payload.dump() + "\n\n"; }

std::string FakeLlmProvider::delta_line(const nlohmann::json& delta) {
  return sse_data({{"id", "c1"}, {"choices", nlohmann::json::array({{{"index", 0}, {"delta", delta}}})}});
}

Reply FakeLlmProvider::chat_stream(const std::vector<std::string>& text, const std::vector<std::string>& reasoning,
                                   const nlohmann::json& usage, std::chrono::milliseconds pause) {
  using nlohmann::json;
  const auto chunk = [](json delta, json finish) {
    json choice = {{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}};
    return sse_data({{"id", "c1"}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", "m1"},
                     {"choices", json::array({std::move(choice)})}});
  };
  std::vector<Chunk> chunks;
  bool first = true;
  // Reasoning and text share the "first" flag, so the role is sent once and the opening piece goes
  // out without a pause, whichever kind it is.
  const auto piece = [&](std::string_view member, const std::string& value) {
    json delta = {{std::string(member), value}};
    if (first) delta["role"] = "assistant";
    chunks.push_back({chunk(std::move(delta), nullptr), first ? std::chrono::milliseconds(0) : pause});
    first = false;
  };
  for (const auto& r : reasoning) piece("reasoning_content", r);
  for (const auto& t : text) piece("content", t);
  chunks.push_back({chunk(json::object(), "stop")});
  if (usage.is_object())
    chunks.push_back({sse_data({{"id", "c1"}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", "m1"},
                                {"choices", json::array()}, {"usage", usage}})});
  chunks.push_back({"data: [DONE]\n\n"});
  return Reply::sse(std::move(chunks));
}

// Offsets count from the start of the bytes and should ascend; a repeated, backward or too large
// one is skipped. Ten bytes with offsets 4, 4, 12 give pieces of 4 and 6 bytes, the last from the
// end offset added here. Empty input gives no pieces.
std::vector<Chunk> FakeLlmProvider::cut(std::string_view bytes, std::vector<std::size_t> offsets, std::chrono::milliseconds pause) {
  std::vector<Chunk> chunks;
  std::size_t from = 0;
  offsets.push_back(bytes.size());
  for (auto to : offsets) {
    if (to <= from || to > bytes.size()) continue;
    chunks.push_back(Chunk{std::string(bytes.substr(from, to - from)), chunks.empty() ? std::chrono::milliseconds(0) : pause});
    from = to;
  }
  return chunks;
}

std::string FakeLlmProvider::aws_event(std::string_view event_type, const nlohmann::json& payload) {
  auto headers = string_header(":event-type", event_type) + string_header(":content-type", "application/json") +
                 string_header(":message-type", "event");
  return frame(headers, payload.dump());
}

std::string FakeLlmProvider::aws_exception(std::string_view exception_type, const nlohmann::json& payload) {
  auto headers = string_header(":exception-type", exception_type) + string_header(":message-type", "exception");
  return frame(headers, payload.dump());
}

}  // namespace orvane::fakes

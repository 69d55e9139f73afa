/*
 * Turns commands into single JSON lines and cuts the child's output back into JSON values. A typed
 * command first becomes an object, then takes the same path as a raw one, so both get identical
 * checks. An unfinished line waits in the decoder's buffer for the next call.
 */
#include "agent_runtime/rpc.hpp"

#include <cstring>

#include "agent_runtime/bridge.hpp"
#include "chat/text.hpp"
#include "util/json_reader.hpp"

namespace orvane::agent_runtime::rpc {

namespace {

Result<void> require_text_member(const nlohmann::json& command, const char* name) {
  // Missing, non-string and whitespace-only values fail alike; trimming serves the test alone, so
  // the value goes out as given.
  auto it = command.find(name);
  if (it == command.end() || !it->is_string() || chat::trim(it->get_ref<const std::string&>()).empty())
    return fail(OrvaneError::validation(std::string("official Pi RPC command requires non-empty ") + name));
  return {};
}

}  // namespace

std::string_view wire_name(PiRpcCommand::Kind kind) {
  switch (kind) {
    case PiRpcCommand::Kind::Prompt: return "prompt";
    case PiRpcCommand::Kind::Steer: return "steer";
    case PiRpcCommand::Kind::FollowUp: return "follow_up";
    case PiRpcCommand::Kind::Abort: return "abort";
    case PiRpcCommand::Kind::GetState: return "get_state";
  }
  return "get_state";
}

nlohmann::json to_json(const PiRpcCommand& command) {
  nlohmann::json out = {{"type", wire_name(command.kind)}, {"id", command.id}};
  if (command.kind == PiRpcCommand::Kind::Prompt || command.kind == PiRpcCommand::Kind::Steer ||
      command.kind == PiRpcCommand::Kind::FollowUp)
    out["message"] = command.message;
  return out;
}

Result<std::string> encode_command(const PiRpcCommand& command) { return encode_official_command(to_json(command)); }

Result<std::string> encode_official_command(const nlohmann::json& command) {
  if (!command.is_object()) return fail(OrvaneError::validation("official Pi RPC command must be a JSON object"));
  if (auto checked = require_text_member(command, "type"); !checked) return fail(checked.error());
  if (auto checked = require_text_member(command, "id"); !checked) return fail(checked.error());
  if (auto screened = bridge::reject_secret_fields(command); !screened) return fail(screened.error());
  try {
    // `dump` escapes line feeds inside strings, so the one appended below is the only one in the
    // line. It throws on a string that is not valid UTF-8.
    std::string line = command.dump();
    line.push_back('\n');
    return line;
  } catch (const nlohmann::json::exception& e) {
    return fail(OrvaneError::serialization(util::parse_error_text(e)));
  }
}

Result<std::vector<nlohmann::json>> LfJsonDecoder::push(std::string_view bytes) {
  buffer_.append(bytes);
  auto too_long = [this] {
    buffer_.clear();
    scanned_ = 0;
    return fail(OrvaneError::validation("agent runtime RPC frame exceeds size limit"));
  };
  std::vector<nlohmann::json> frames;
  std::size_t start = 0;
  // Given `{"a":1}`, a line feed and `{"b"` in one push, the first frame is returned and 4 bytes
  // stay with `scanned_` at 4, so the next search skips them.
  while (true) {
    const char* base = buffer_.data();
    const void* found = std::memchr(base + scanned_, '\n', buffer_.size() - scanned_);
    if (!found) break;
    auto newline = static_cast<std::size_t>(static_cast<const char*>(found) - base);
    std::size_t length = newline - start;
    // A carriage return still counts here: under a limit of 4, `1234` ended by CR LF measures 5
    // and is refused.
    if (length > max_frame_bytes_) return too_long();
    if (length > 0 && base[newline - 1] == '\r') --length;
    if (length > 0) {
      nlohmann::json frame;
      try {
        frame = nlohmann::json::parse(base + start, base + start + length);
      } catch (const nlohmann::json::exception& e) {
        return fail(OrvaneError::serialization(util::parse_error_text(e)));
      }
      if (auto screened = bridge::reject_secret_fields(frame); !screened) return fail(screened.error());
      frames.push_back(std::move(frame));
    }
    start = newline + 1;
    scanned_ = start;
  }
  // Erased once, after the loop, because `start` and `scanned_` are offsets into the unshifted
  // buffer.
  buffer_.erase(0, start);
  scanned_ = buffer_.size();
  // Refuses an oversized tail without waiting for its line feed; frames decoded in this call are
  // dropped with it.
  if (buffer_.size() > max_frame_bytes_) return too_long();
  return frames;
}

}  // namespace orvane::agent_runtime::rpc

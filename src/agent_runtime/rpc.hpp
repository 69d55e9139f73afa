// The agent channel's codec: JSON lines both ways. Commands go out as one
// compact object (members in ascending key order, as the JSON object keeps
// them) and one line feed; the child's output is cut into frames at line
// feeds, one JSON value per line. Every frame in either direction passes the
// secret-field screen. No state beyond the decoder's buffer, no I/O.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/error.hpp"

namespace orvane::agent_runtime::rpc {

// The largest stdout line the supervisor accepts, without its line feed.
inline constexpr std::size_t kMaxFrameBytes = 8 * 1024 * 1024;

// The commands the supervisor sends on its own account.
struct PiRpcCommand {
  enum class Kind { Prompt, Steer, FollowUp, Abort, GetState };

  Kind kind;
  std::string id;
  std::string message;  // Prompt, Steer and FollowUp only

  static PiRpcCommand prompt(std::string id, std::string message) { return {Kind::Prompt, std::move(id), std::move(message)}; }
  static PiRpcCommand steer(std::string id, std::string message) { return {Kind::Steer, std::move(id), std::move(message)}; }
  static PiRpcCommand follow_up(std::string id, std::string message) {
    return {Kind::FollowUp, std::move(id), std::move(message)};
  }
  static PiRpcCommand abort(std::string id) { return {Kind::Abort, std::move(id), {}}; }
  static PiRpcCommand get_state(std::string id) { return {Kind::GetState, std::move(id), {}}; }
};

std::string_view wire_name(PiRpcCommand::Kind kind);
nlohmann::json to_json(const PiRpcCommand& command);

// The encoded line, line feed included.
Result<std::string> encode_command(const PiRpcCommand& command);
Result<std::string> encode_official_command(const nlohmann::json& command);

class LfJsonDecoder {
 public:
  explicit LfJsonDecoder(std::size_t max_frame_bytes) : max_frame_bytes_(max_frame_bytes) {}

  // The frames these bytes complete, in stream order, or the stream's error;
  // never part of the frames together with an error. After an error the
  // decoder is not used again.
  Result<std::vector<nlohmann::json>> push(std::string_view bytes);

  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::size_t max_frame_bytes_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // prefix of the buffer known to hold no line feed
};

}  // namespace orvane::agent_runtime::rpc

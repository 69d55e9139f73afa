// Official RPC requests to a bound agent process, and the small rules their
// callers share: the session id, the success check, the thinking levels.
#include <array>

#include "agent_runtime/service_types.hpp"
#include "chat/text.hpp"
#include "util/uuid.hpp"

namespace orvane::agent_runtime::service {

namespace {

constexpr std::size_t kMaxSessionIdBytes = 128;

}  // namespace

// The length is counted in bytes before trimming: 128 pass, 129 fail, even if some are spaces. The
// id is only checked, so white space around it stays for the caller.
Result<void> validate_session_id(std::string_view id) {
  if (id.size() > kMaxSessionIdBytes || chat::trim(id).empty())
    return fail(OrvaneError::invalid_input("invalid chat session id"));
  return {};
}

// "type" and "id" are written last and so replace members of those names in `params`. The fresh
// UUID makes each request's id distinct even when a command is repeated.
nlohmann::json official_command(std::string_view command, const nlohmann::json& params) {
  nlohmann::json out = params.is_object() ? params : nlohmann::json::object();
  out["type"] = command;
  out["id"] = std::string(command) + "-" + util::new_uuid_v4();
  return out;
}

// Null stands for a malformed answer, a missing member and a member that is itself null; callers
// cannot tell these apart.
nlohmann::json data_field(const nlohmann::json& answer, std::string_view name) {
  if (!answer.is_object()) return nullptr;
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_object()) return nullptr;
  auto found = data->find(name);
  return found == data->end() ? nlohmann::json(nullptr) : *found;
}

Result<void> ensure_rpc_success(const nlohmann::json& answer) {
  // Only the boolean true counts as success: a missing member, the number 1 or the string "true"
  // is a rejection.
  if (answer.is_object() && answer.value("success", nlohmann::json()) == true) return {};
  std::string message = "Pi rejected official RPC command";
  if (answer.is_object()) {
    if (auto command = answer.find("command"); command != answer.end() && command->is_string())
      message += ": " + command->get<std::string>();
  }
  return fail(OrvaneError::runtime_unavailable(std::move(message)));
}

// The match is exact, so "High" and an empty string fail. "disabled" is accepted as another word
// for "off".
Result<std::string> normalize_thinking_level(std::string_view level) {
  static constexpr std::array<std::string_view, 7> kLevels = {"off", "minimal", "low", "medium", "high", "xhigh", "max"};
  if (level == "disabled") return std::string("off");
  for (auto known : kLevels)
    if (level == known) return std::string(level);
  return fail(OrvaneError::invalid_input("unsupported Pi thinking level"));
}

}  // namespace orvane::agent_runtime::service

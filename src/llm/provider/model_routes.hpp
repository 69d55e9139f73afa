// A model route: which model answers a request and over which channel, the
// managed cloud proxy ("managed", provider "orvane", no account) or one of the
// user's own provider accounts ("byok"). The same record is kept as the
// default route (the one row of llm_preferences) and per chat session (four
// columns of chat_sessions); values are carried exactly as given, never
// trimmed or case-folded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "contracts/error.hpp"

namespace orvane::llm::provider {

inline constexpr std::string_view kManagedProviderId = "orvane";

enum class LlmAccessMode : std::uint8_t { Byok, Managed };

std::string_view access_mode_text(LlmAccessMode mode);

struct ModelRoute {
  LlmAccessMode access_mode = LlmAccessMode::Managed;
  std::string provider_id;
  std::optional<std::string> account_id;
  std::string model_id;

  static ModelRoute managed(std::string model_id);
  bool operator==(const ModelRoute&) const = default;
};

// Keys in the order accessMode, providerId, accountId (null when absent), modelId.
nlohmann::ordered_json to_json(const ModelRoute& route);
// An object (accountId missing or null means none; other keys ignored) or an
// array of the four values in that order.
Result<ModelRoute> read_route(const nlohmann::json& value);
Result<void> read_json(const nlohmann::json& value, ModelRoute& out);  // read_route, for record readers

// The four stored columns to a route: no access mode means no route.
Result<std::optional<ModelRoute>> route_from_columns(const std::optional<std::string>& access_mode,
                                                     const std::optional<std::string>& provider_id,
                                                     const std::optional<std::string>& account_id,
                                                     const std::optional<std::string>& model_id);

}  // namespace orvane::llm::provider

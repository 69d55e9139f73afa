/*
 * Carries a model route between the struct, its JSON record and four nullable text columns. JSON
 * goes through the record helpers and the struct description in both directions, while stored
 * columns are checked by hand so that a damaged row ends in an internal error. Only the shape is
 * judged here; whether a route may be used is decided by
 * LlmProviderService::validate_activatable_route.
 */
#include "llm/provider/model_routes.hpp"

#include <nlohmann/json.hpp>

#include "util/json_record.hpp"

namespace orvane::llm::provider {

namespace {

// The spellings accepted from JSON. access_mode_text and route_from_columns spell the same two
// modes on their own, so a new mode has to be added in all three places.
constexpr util::EnumName<LlmAccessMode> kModes[] = {{"byok", LlmAccessMode::Byok},
                                                    {"managed", LlmAccessMode::Managed}};

}  // namespace

std::string_view access_mode_text(LlmAccessMode mode) { return mode == LlmAccessMode::Byok ? "byok" : "managed"; }

ModelRoute ModelRoute::managed(std::string model_id) {
  return {LlmAccessMode::Managed, std::string(kManagedProviderId), std::nullopt, std::move(model_id)};
}

BOOST_DESCRIBE_STRUCT(ModelRoute, (), (access_mode, provider_id, account_id, model_id))

void to_json(nlohmann::ordered_json& j, LlmAccessMode mode) { j = access_mode_text(mode); }

Result<void> read_json(const nlohmann::json& value, LlmAccessMode& out) {
  auto text = util::read_as<std::string>(value);
  if (!text) return fail(text.error());
  auto mode = util::read_enum(*text, kModes);
  if (!mode) return fail(mode.error());
  out = *mode;
  return {};
}

nlohmann::ordered_json to_json(const ModelRoute& route) { return util::record_json(route); }

// An object (unknown keys skipped) or an array of exactly the four values.
Result<ModelRoute> read_route(const nlohmann::json& value) {
  return util::read_record<ModelRoute>(value, {.expected = "struct ModelRoute", .form = util::JsonForm::ObjectOrFullArray});
}

Result<void> read_json(const nlohmann::json& value, ModelRoute& out) { return util::store(read_route(value), out); }

Result<std::optional<ModelRoute>> route_from_columns(const std::optional<std::string>& access_mode,
                                                     const std::optional<std::string>& provider_id,
                                                     const std::optional<std::string>& account_id,
                                                     const std::optional<std::string>& model_id) {
  // An absent mode alone decides that there is no route; the other three columns are then not
  // looked at.
  if (!access_mode) return std::optional<ModelRoute>{};
  LlmAccessMode mode;
  if (*access_mode == "byok") mode = LlmAccessMode::Byok;
  else if (*access_mode == "managed") mode = LlmAccessMode::Managed;
  else return fail(OrvaneError::internal("损坏的 LLM access mode"));
  if (!provider_id) return fail(OrvaneError::internal("LLM 路由缺少 Provider"));
  if (!model_id) return fail(OrvaneError::internal("LLM 路由缺少模型"));
  // account_id is passed on as it is: a byok row without an account is still read here and refused
  // at activation.
  return std::optional<ModelRoute>(ModelRoute{mode, *provider_id, account_id, *model_id});
}

}  // namespace orvane::llm::provider

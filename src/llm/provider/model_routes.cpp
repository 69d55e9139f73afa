#include "llm/provider/model_routes.hpp"

#include <nlohmann/json.hpp>

#include "util/json_reader.hpp"

namespace orvane::llm::provider {

namespace {

constexpr util::EnumName<LlmAccessMode> kModes[] = {{"byok", LlmAccessMode::Byok},
                                                    {"managed", LlmAccessMode::Managed}};

Result<LlmAccessMode> read_mode(const nlohmann::json& value) {
  auto text = util::read_as<std::string>(value);
  if (!text) return fail(text.error());
  return util::read_enum(*text, kModes);
}

}  // namespace

std::string_view access_mode_text(LlmAccessMode mode) { return mode == LlmAccessMode::Byok ? "byok" : "managed"; }

ModelRoute ModelRoute::managed(std::string model_id) {
  return {LlmAccessMode::Managed, std::string(kManagedProviderId), std::nullopt, std::move(model_id)};
}

nlohmann::ordered_json to_json(const ModelRoute& route) {
  nlohmann::ordered_json out;
  out["accessMode"] = access_mode_text(route.access_mode);
  out["providerId"] = route.provider_id;
  out["accountId"] = route.account_id ? nlohmann::ordered_json(*route.account_id) : nlohmann::ordered_json(nullptr);
  out["modelId"] = route.model_id;
  return out;
}

Result<ModelRoute> read_route(const nlohmann::json& value) {
  ModelRoute route;
  if (value.is_array()) {
    if (value.size() != 4)
      return fail(OrvaneError::serialization("invalid length " + std::to_string(value.size()) +
                                             ", expected struct ModelRoute with 4 elements"));
    auto mode = read_mode(value[0]);
    if (!mode) return fail(mode.error());
    route.access_mode = *mode;
    if (auto read = util::read_into(value[1], route.provider_id); !read) return fail(read.error());
    if (!value[2].is_null()) {
      auto account = util::read_as<std::string>(value[2]);
      if (!account) return fail(account.error());
      route.account_id = std::move(*account);
    }
    if (auto read = util::read_into(value[3], route.model_id); !read) return fail(read.error());
    return route;
  }
  auto fields = util::FieldReader::of(value, "struct ModelRoute");
  if (!fields) return fail(fields.error());
  auto mode = fields->required_enum("accessMode", kModes);
  if (!mode) return fail(mode.error());
  route.access_mode = *mode;
  auto provider = fields->required<std::string>("providerId");
  if (!provider) return fail(provider.error());
  route.provider_id = std::move(*provider);
  auto account = fields->optional<std::string>("accountId");
  if (!account) return fail(account.error());
  route.account_id = std::move(*account);
  auto model = fields->required<std::string>("modelId");
  if (!model) return fail(model.error());
  route.model_id = std::move(*model);
  return route;
}

Result<std::optional<ModelRoute>> route_from_columns(const std::optional<std::string>& access_mode,
                                                     const std::optional<std::string>& provider_id,
                                                     const std::optional<std::string>& account_id,
                                                     const std::optional<std::string>& model_id) {
  if (!access_mode) return std::optional<ModelRoute>{};
  LlmAccessMode mode;
  if (*access_mode == "byok") mode = LlmAccessMode::Byok;
  else if (*access_mode == "managed") mode = LlmAccessMode::Managed;
  else return fail(OrvaneError::internal("损坏的 LLM access mode"));
  if (!provider_id) return fail(OrvaneError::internal("LLM 路由缺少 Provider"));
  if (!model_id) return fail(OrvaneError::internal("LLM 路由缺少模型"));
  return std::optional<ModelRoute>(ModelRoute{mode, *provider_id, account_id, *model_id});
}

}  // namespace orvane::llm::provider

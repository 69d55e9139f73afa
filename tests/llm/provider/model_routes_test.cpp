// The route record: its two JSON read forms, its written form, equality and
// the stored columns.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "llm/provider/model_routes.hpp"

namespace {

using namespace orvane::llm::provider;
using nlohmann::json;

TEST(ModelRouteTest, ReadsObjectsAndFourElementArrays) {
  // The spaces around the model id are deliberate: reading must keep them, as the id is compared
  // and stored untrimmed.
  ModelRoute byok{LlmAccessMode::Byok, "openai", "acc", " gpt-4.1 "};
  struct Case {
    const char* text;
    std::optional<ModelRoute> route;  // none: refused
  };
  // For a managed route a missing accountId and a null one read the same in the object form. The
  // array form has no such freedom: null must hold the third place, and three elements are
  // refused. The access mode is case-sensitive, and wrong types are refused rather than converted.
  const Case kCases[] = {
      {R"({"accessMode":"byok","providerId":"openai","accountId":"acc","modelId":" gpt-4.1 ","x":1})", byok},
      {R"(["byok","openai","acc"," gpt-4.1 "])", byok},
      {R"({"accessMode":"managed","providerId":"orvane","modelId":"m"})", ModelRoute::managed("m")},
      {R"({"accessMode":"managed","providerId":"orvane","accountId":null,"modelId":"m"})", ModelRoute::managed("m")},
      {R"(["managed","orvane",null,"m"])", ModelRoute::managed("m")},
      {R"({"accessMode":"Managed","providerId":"orvane","modelId":"m"})", std::nullopt},
      {R"({"accessMode":"managed","providerId":"orvane"})", std::nullopt},
      {R"({"accessMode":"managed","providerId":1,"modelId":"m"})", std::nullopt},
      {R"(["managed","orvane","m"])", std::nullopt},
      {R"("managed")", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto route = read_route(json::parse(c.text));
    ASSERT_EQ(route.has_value(), c.route.has_value());
    if (route) {
      EXPECT_EQ(*route, *c.route);
    }
  }
  // The written form always names accountId, as null when there is none, although reading does not
  // need it.
  EXPECT_EQ(to_json(ModelRoute::managed("m")).dump(),
            R"({"accessMode":"managed","providerId":"orvane","accountId":null,"modelId":"m"})");
  EXPECT_NE(ModelRoute::managed("GPT"), ModelRoute::managed("gpt"));
}

TEST(ModelRouteTest, ColumnsWithoutAccessModeAreNoRoute) {
  using O = std::optional<std::string>;
  struct Case {
    O mode, provider, account, model;
    const char* error;  // empty: read
  };
  // Without an access mode the other columns are ignored and the result is "no route", not an
  // error. Once a mode is set, an unknown mode, a missing provider or a missing model counts as
  // damaged data. A byok row without an account still reads.
  const Case kCases[] = {
      {std::nullopt, "p", "a", "m", ""},
      {"byok", "openai", std::nullopt, "m", ""},
      {"other", "p", std::nullopt, "m", "内部错误: 损坏的 LLM access mode"},
      {"byok", std::nullopt, std::nullopt, "m", "内部错误: LLM 路由缺少 Provider"},
      {"managed", "orvane", std::nullopt, std::nullopt, "内部错误: LLM 路由缺少模型"},
  };
  for (const auto& c : kCases) {
    auto route = route_from_columns(c.mode, c.provider, c.account, c.model);
    EXPECT_EQ(route ? "" : route.error().display(), c.error);
  }
  // The outer * opens the Result; what must be empty is the optional inside it.
  EXPECT_FALSE(*route_from_columns(std::nullopt, "p", "a", "m"));
  auto orphan = route_from_columns("byok", "openai", std::nullopt, "m");
  // Checks both layers, success and a route being present, before the double dereference below.
  ASSERT_TRUE(orphan && *orphan);
  EXPECT_FALSE((*orphan)->account_id);
}

}  // namespace

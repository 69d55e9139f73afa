// The provider catalog's content and JSON form, the adapter per provider and
// the namespaced model names.
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "llm/provider/catalog.hpp"

namespace {

using namespace orvane::llm::provider;

// The count and the fixed positions are written out, so adding, removing or moving an entry means
// updating this test as well.
TEST(ProviderCatalogTest, HoldsEighteenDistinctEntriesInAFixedOrder) {
  auto catalog = provider_catalog();
  ASSERT_EQ(catalog.size(), 18u);
  std::set<std::string> ids;
  // The set drops repeated ids, so a size equal to the catalog's proves that no id occurs twice.
  for (const auto& entry : catalog) ids.insert(entry.id);
  EXPECT_EQ(ids.size(), 18u);
  // A second call must compare equal, element by element, so callers may rely on the order.
  EXPECT_EQ(catalog, provider_catalog());
  EXPECT_EQ(catalog.front().id, "openai");
  EXPECT_EQ(catalog[11].id, "openai_compatible");
  EXPECT_EQ(catalog.back().id, "bedrock_sigv4");

  for (const auto& entry : catalog) {
    SCOPED_TRACE(entry.id);
    // The two local providers are also the only ones with the auth kind "none"; the checks below
    // tie both properties together in both directions.
    bool local = entry.id == "ollama" || entry.id == "lm_studio";
    EXPECT_EQ(entry.local, local);
    EXPECT_EQ(entry.auth_kind == "none", local);
    EXPECT_EQ(entry.capabilities.size(), entry.id == "azure_openai" ? 4u : 5u);
  }
}

TEST(ProviderCatalogTest, JsonCarriesEveryKeyInOrderAndNullPlaceholders) {
  auto azure = provider_definition("azure_openai");
  ASSERT_TRUE(azure);
  auto json = to_json(*azure);
  std::vector<std::string> keys;
  // Keys are collected in iteration order, which requires a JSON type that keeps insertion order;
  // a sorted one would put "authKind" first.
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "displayName", "authKind", "fields", "capabilities",
                                            "recommendedModels", "local"}));
  EXPECT_EQ(json["capabilities"].dump(), R"(["streaming","tool_calling","reasoning","usage"])");
  // An absent placeholder is written as null, not left out, so each field object has the same
  // keys. The dump also fixes their order.
  EXPECT_EQ(json["fields"][1].dump(),
            R"({"key":"deployment","label":"Deployment","secret":false,"required":true,"placeholder":null})");
  EXPECT_EQ(json["fields"][2]["placeholder"], "2025-04-01-preview");
  // A provider without recommended models gives an empty array, not null.
  EXPECT_EQ(to_json(*provider_definition("groq"))["recommendedModels"].dump(), "[]");

  auto key_field = to_json(*provider_definition("openai"))["fields"];
  ASSERT_EQ(key_field.size(), 1u);
  EXPECT_EQ(key_field[0]["key"], "apiKey");
  EXPECT_TRUE(key_field[0]["secret"].get<bool>());
  EXPECT_TRUE(key_field[0]["placeholder"].get<std::string>().ends_with("-…"));

  auto ollama = provider_definition("ollama");
  ASSERT_TRUE(ollama);
  EXPECT_EQ(ollama->fields[0].placeholder, "http://127.0.0.1:11434");
  // The same position differs between providers: the second field is optional for ollama and
  // required for openai_compatible.
  EXPECT_FALSE(ollama->fields[1].required);
  EXPECT_TRUE(provider_definition("openai_compatible")->fields[1].required);
}

TEST(ProviderCatalogTest, LookupsAreExact) {
  EXPECT_TRUE(provider_definition("openai"));
  // Neither case nor surrounding spaces are forgiven, so callers must pass the id just as the
  // catalog spells it.
  for (const char* id : {"OpenAI", " openai", "openai ", ""}) EXPECT_FALSE(provider_definition(id)) << id;

  struct Case {
    const char* id;
    AdapterKind kind;
  };
  const Case kCases[] = {{"mistral", AdapterKind::OpenAi},           {"lm_studio", AdapterKind::OpenAi},
                         {"azure_openai", AdapterKind::OpenAi},      {"openai_compatible", AdapterKind::OpenAi},
                         {"ollama", AdapterKind::Ollama},            {"bedrock_api", AdapterKind::BedrockApiKey},
                         {"bedrock_sigv4", AdapterKind::BedrockSigV4}, {"vertex", AdapterKind::Vertex}};
  for (const auto& c : kCases) EXPECT_EQ(adapter_kind_for(c.id), c.kind) << c.id;
  // Guards against a catalog entry without an adapter: a provider added to one place only fails
  // here.
  for (const auto& entry : provider_catalog()) EXPECT_TRUE(adapter_kind_for(entry.id)) << entry.id;
  for (const char* id : {"OPENAI", "", " openai"}) {
    // Unlike provider_definition, which gives an empty optional, an unknown id here is an error
    // with a message for the user.
    auto kind = adapter_kind_for(id);
    ASSERT_FALSE(kind) << id;
    EXPECT_EQ(kind.error().display(), "非法输入: 不支持的 LLM Provider");
  }
}

TEST(ProviderCatalogTest, ModelNamesCarryOneNamespace) {
  struct Case {
    const char* provider;
    const char* model;
    const char* namespaced;
    const char* bare;
  };
  // A model that already contains "::" is left alone, even when its namespace is another
  // provider's: "ollama::llama3" under openai stays as it is. Stripping cuts after the first "::"
  // only, so "a::b::c" gives "b::c". An empty model still gets its prefix, "groq::", which strips
  // back to "".
  const Case kCases[] = {
      {"openai", "gpt-4.1", "openai::gpt-4.1", "gpt-4.1"},
      {"openai", "ollama::llama3", "ollama::llama3", "llama3"},
      {"groq", "", "groq::", ""},
      {"open_router", "anthropic/claude-sonnet-4-6", "open_router::anthropic/claude-sonnet-4-6",
       "anthropic/claude-sonnet-4-6"},
      {"x", "a::b::c", "a::b::c", "b::c"},
      {"x", "::", "::", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(namespaced_model(c.provider, c.model), c.namespaced);
    // Strips the namespaced form, not the input, so the two functions are checked as a pair.
    EXPECT_EQ(strip_provider_namespace(c.namespaced), c.bare);
  }
  EXPECT_EQ(strip_provider_namespace("gpt-4.1::"), "");
}

}  // namespace

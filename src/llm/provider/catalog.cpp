/*
 * Builds the provider catalog in code and answers lookups on it by id. Small helpers produce the
 * two common entry shapes, a lone API key or a base URL with a key, and the providers with other
 * fields are spelled out in full. A separate table maps the same ids to chat adapters, so a new
 * provider needs both a catalog entry and an adapter row. The rest joins and splits qualified
 * model names and writes catalog records as JSON through their described members.
 */
#include "llm/provider/catalog.hpp"

#include <nlohmann/json.hpp>

#include "util/json_record.hpp"

namespace orvane::llm::provider {

namespace {

using Cap = ProviderCapability;

// Filled at run time during static initialization, so `provider_catalog` must not be called from
// the initializer of a static object in another source file: the list could still be empty there.
const std::vector<Cap> kAllCapabilities = {Cap::Streaming, Cap::ToolCalling, Cap::Reasoning, Cap::Usage,
                                           Cap::ModelDiscovery};

// Two adjacent flags are easy to swap: the first is `secret`, the second `required`.
ProviderFieldDefinition field(std::string key, std::string label, bool secret, bool required,
                              std::optional<std::string> placeholder = std::nullopt) {
  return {std::move(key), std::move(label), secret, required, std::move(placeholder)};
}

// The single field is both secret and required, and the entry is never local.
ProviderDefinition key_field_entry(std::string id, std::string name, std::vector<std::string> models) {
  return {std::move(id), std::move(name), "api_key", {field("apiKey", "API Key", true, true, "sk-…")},
          kAllCapabilities, std::move(models), false};
}

ProviderDefinition base_url_entry(std::string id, std::string name, std::string placeholder) {
  // Has to be computed before `id` is moved into the entry below. The flag drives three things:
  // the auth kind "none", an optional API key and the entry's `local` mark. Another local server
  // therefore has to be added to this test, or it would demand a key.
  bool local = id == "ollama" || id == "lm_studio";
  return {std::move(id),
          std::move(name),
          local ? "none" : "api_key",
          {field("baseUrl", "Base URL", false, true, std::move(placeholder)),
           field("apiKey", "API Key", true, !local)},
          kAllCapabilities,
          {},
          local};
}

}  // namespace

std::string_view capability_text(ProviderCapability capability) {
  switch (capability) {
    case Cap::Streaming: return "streaming";
    case Cap::ToolCalling: return "tool_calling";
    case Cap::Reasoning: return "reasoning";
    case Cap::Usage: return "usage";
    case Cap::ModelDiscovery: return "model_discovery";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so compilers can
  // warn when a new capability lacks a case.
  return "streaming";
}

std::vector<ProviderDefinition> provider_catalog() {
  std::vector<ProviderDefinition> entries;
  // Only a capacity hint: a count that no longer matches costs a reallocation or some spare room,
  // not correctness.
  entries.reserve(18);
  entries.push_back(key_field_entry("openai", "OpenAI", {"gpt-5.4", "gpt-4.1"}));
  entries.push_back(key_field_entry("anthropic", "Anthropic", {"claude-sonnet-4-6", "claude-opus-4-6"}));
  entries.push_back(key_field_entry("gemini", "Google Gemini", {"gemini-2.5-pro", "gemini-2.5-flash"}));
  entries.push_back(key_field_entry("deepseek", "DeepSeek", {"deepseek-chat", "deepseek-reasoner"}));
  entries.push_back(key_field_entry("open_router", "OpenRouter", {"openai/gpt-4.1", "anthropic/claude-sonnet-4-6"}));
  entries.push_back(key_field_entry("groq", "Groq", {}));
  entries.push_back(key_field_entry("mistral", "Mistral", {"mistral-large-latest"}));
  entries.push_back(key_field_entry("xai", "xAI", {"grok-4"}));
  entries.push_back(key_field_entry("cohere", "Cohere", {"command-r-plus"}));
  entries.push_back(key_field_entry("together", "Together AI", {}));
  entries.push_back(key_field_entry("fireworks", "Fireworks AI", {}));
  entries.push_back(base_url_entry("openai_compatible", "OpenAI Compatible", "https://api.example.com/v1"));
  // Lists its capabilities one by one because it leaves out `ModelDiscovery`, which the shared
  // list includes.
  entries.push_back({"azure_openai",
                     "Azure OpenAI",
                     "api_key",
                     {field("baseUrl", "Azure Endpoint", false, true, "https://RESOURCE.openai.azure.com"),
                      field("deployment", "Deployment", false, true),
                      field("apiVersion", "API Version", false, true, "2025-04-01-preview"),
                      field("apiKey", "API Key", true, true)},
                     {Cap::Streaming, Cap::ToolCalling, Cap::Reasoning, Cap::Usage},
                     {"gpt-4.1", "gpt-5"},
                     false});
  entries.push_back(base_url_entry("ollama", "Ollama", "http://127.0.0.1:11434"));
  entries.push_back(base_url_entry("lm_studio", "LM Studio", "http://127.0.0.1:1234/v1"));
  // Only the project id is required. The field keys here must match the keys of the agent's
  // environment table, which looks up "projectId", "location" and "serviceAccountPath" by exact
  // text.
  entries.push_back({"vertex",
                     "Google Vertex AI",
                     "google_cloud",
                     {field("projectId", "Project ID", false, true), field("location", "Location", false, false, "global"),
                      field("apiKey", "Google Cloud API Key（可选，留空则使用 ADC）", true, false),
                      field("serviceAccountPath", "Service Account JSON 路径（可选）", false, false)},
                     kAllCapabilities,
                     {"gemini-2.5-pro", "claude-sonnet-4-6"},
                     false});
  entries.push_back(key_field_entry("bedrock_api", "Amazon Bedrock API Key", {"amazon.nova-pro-v1:0"}));
  // The auth kind is compared as text elsewhere: "aws_default_chain" makes `resolve_byok_target`
  // skip the credential store. Only the region is required.
  entries.push_back({"bedrock_sigv4",
                     "Amazon Bedrock (AWS credential chain)",
                     "aws_default_chain",
                     {field("region", "AWS Region", false, true, "us-east-1"),
                      field("profile", "AWS Profile（可选）", false, false, "default"),
                      field("accessKeyId", "AWS Access Key ID（可选）", true, false),
                      field("secretAccessKey", "AWS Secret Access Key（可选）", true, false),
                      field("sessionToken", "AWS Session Token（可选）", true, false)},
                     kAllCapabilities,
                     {"amazon.nova-pro-v1:0", "anthropic.claude-sonnet-4-5-20250929-v1:0"},
                     false});
  return entries;
}

std::optional<ProviderDefinition> provider_definition(std::string_view provider_id) {
  // Builds the whole catalog for each lookup and moves the match out of that temporary, so the
  // caller owns the result and no other reader is affected.
  for (auto& entry : provider_catalog())
    if (entry.id == provider_id) return std::move(entry);
  return std::nullopt;
}

Result<AdapterKind> adapter_kind_for(std::string_view provider_id) {
  struct Row {
    std::string_view id;
    AdapterKind kind;
  };
  // Several providers share the `OpenAi` adapter, so the kind doesn't identify the provider. An id
  // without a row gives an error rather than falling back to a default adapter.
  static constexpr Row kRows[] = {
      {"openai", AdapterKind::OpenAi},          {"anthropic", AdapterKind::Anthropic},
      {"gemini", AdapterKind::Gemini},          {"deepseek", AdapterKind::DeepSeek},
      {"open_router", AdapterKind::OpenRouter}, {"groq", AdapterKind::Groq},
      {"mistral", AdapterKind::OpenAi},         {"xai", AdapterKind::Xai},
      {"cohere", AdapterKind::Cohere},          {"together", AdapterKind::Together},
      {"fireworks", AdapterKind::Fireworks},    {"openai_compatible", AdapterKind::OpenAi},
      {"azure_openai", AdapterKind::OpenAi},    {"ollama", AdapterKind::Ollama},
      {"lm_studio", AdapterKind::OpenAi},       {"vertex", AdapterKind::Vertex},
      {"bedrock_api", AdapterKind::BedrockApiKey}, {"bedrock_sigv4", AdapterKind::BedrockSigV4},
  };
  for (const auto& row : kRows)
    if (row.id == provider_id) return row.kind;
  return fail(OrvaneError::invalid_input("不支持的 LLM Provider"));
}

std::string namespaced_model(std::string_view provider_id, std::string_view model_id) {
  // An existing namespace is kept even when it names another provider: "groq" with
  // "openai::gpt-4.1" stays "openai::gpt-4.1". A single colon doesn't count, so
  // "amazon.nova-pro-v1:0" still gets its prefix.
  if (model_id.find("::") != std::string_view::npos) return std::string(model_id);
  std::string out(provider_id);
  out += "::";
  out += model_id;
  return out;
}

std::string strip_provider_namespace(std::string_view model_id) {
  // Cuts at the first separator only: "a::b::c" gives "b::c", and "groq::" gives an empty name. A
  // slash is left alone, so "open_router::openai/gpt-4.1" becomes "openai/gpt-4.1".
  auto at = model_id.find("::");
  if (at == std::string_view::npos) return std::string(model_id);
  return std::string(model_id.substr(at + 2));
}

// Boost.Describe knows only the members listed here, so a field added to either struct must be
// added to its list too, at the place where its key should appear. The capability overload below
// supplies text, where nlohmann would by default write an enum as its number.
BOOST_DESCRIBE_STRUCT(ProviderFieldDefinition, (), (key, label, secret, required, placeholder))
BOOST_DESCRIBE_STRUCT(ProviderDefinition, (),
                      (id, display_name, auth_kind, fields, capabilities, recommended_models, local))

void to_json(nlohmann::ordered_json& j, ProviderCapability capability) { j = capability_text(capability); }

nlohmann::ordered_json to_json(const ProviderFieldDefinition& f) { return util::record_json(f); }
nlohmann::ordered_json to_json(const ProviderDefinition& d) { return util::record_json(d); }

}  // namespace orvane::llm::provider

/*
 * Ties each service kind to its name and default base URL in one constant table, and turns a model
 * string into a target. default_target finds the kind from an optional prefix, takes the endpoint
 * from the table and starts with NoAuth, so credentials are set afterwards. Which kinds share the
 * OpenAI chat protocol is decided in a separate switch, so a new kind touches both places.
 */
#include "llm/chat_client/service_target.hpp"

#include <array>
#include <utility>

namespace orvane::llm::chat_client {

namespace {

struct KindInfo {
  AdapterKind kind;
  std::string_view name;
  std::string_view endpoint;
};

// Endpoints end in a slash because the formats append their paths directly. The size must be
// raised along with a new row.
constexpr std::array<KindInfo, 14> kKinds{{
    {AdapterKind::OpenAi, "openai", "https://api.openai.com/v1/"},
    {AdapterKind::Anthropic, "anthropic", "https://api.anthropic.com/v1/"},
    {AdapterKind::Gemini, "gemini", "https://generativelanguage.googleapis.com/v1beta/"},
    {AdapterKind::DeepSeek, "deepseek", "https://api.deepseek.com/"},
    {AdapterKind::OpenRouter, "open_router", "https://openrouter.ai/api/v1/"},
    {AdapterKind::Groq, "groq", "https://api.groq.com/openai/v1/"},
    {AdapterKind::Xai, "xai", "https://api.x.ai/v1/"},
    {AdapterKind::Cohere, "cohere", "https://api.cohere.com/"},
    {AdapterKind::Together, "together", "https://api.together.xyz/v1/"},
    {AdapterKind::Fireworks, "fireworks", "https://api.fireworks.ai/inference/v1/"},
    {AdapterKind::Ollama, "ollama", "http://127.0.0.1:11434/v1/"},
    {AdapterKind::Vertex, "vertex", "https://aiplatform.googleapis.com/v1/"},
    {AdapterKind::BedrockApiKey, "bedrock_api", "https://bedrock-runtime.us-east-1.amazonaws.com/"},
    {AdapterKind::BedrockSigV4, "bedrock_sigv4", "https://bedrock-runtime.us-east-1.amazonaws.com/"},
}};

const KindInfo& info(AdapterKind kind) {
  for (const auto& k : kKinds)
    if (k.kind == kind) return k;
  // A kind without a row is treated as the first one, so the OpenAI row has to stay on top.
  return kKinds[0];
}

}  // namespace

std::string_view adapter_kind_name(AdapterKind kind) { return info(kind).name; }
std::string default_endpoint(AdapterKind kind) { return std::string(info(kind).endpoint); }

bool speaks_openai_chat(AdapterKind kind) {
  switch (kind) {
    case AdapterKind::OpenAi:
    case AdapterKind::DeepSeek:
    case AdapterKind::OpenRouter:
    case AdapterKind::Groq:
    case AdapterKind::Xai:
    case AdapterKind::Together:
    case AdapterKind::Fireworks:
    case AdapterKind::Ollama:
      return true;
    // A new kind counts as not speaking the protocol until it is listed above.
    default:
      return false;
  }
}

// Splits at the first "::", so "groq::m1" gives Groq with model "m1", and "groq::a::b" keeps
// "a::b". Without a separator the whole string is an OpenAI model.
ServiceTarget default_target(std::string_view model) {
  AdapterKind kind = AdapterKind::OpenAi;
  std::string_view bare = model;
  if (auto sep = model.find("::"); sep != std::string_view::npos) {
    auto ns = model.substr(0, sep);
    bare = model.substr(sep + 2);
    for (const auto& k : kKinds)
      if (k.name == ns) kind = k.kind;
  }
  return ServiceTarget{default_endpoint(kind), NoAuth{}, kind, std::string(bare)};
}

}  // namespace orvane::llm::chat_client

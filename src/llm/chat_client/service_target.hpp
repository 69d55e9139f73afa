// Where and how one request of the chat client goes: the adapter (the wire
// protocol a provider speaks), the endpoint (a base URL ending in "/"), the
// credential and the provider's model name. A client derives a default target
// from the model string and hands it to its target resolver, which may
// replace any part of it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http/client.hpp"

namespace orvane::llm::chat_client {

enum class AdapterKind : std::uint8_t {
  OpenAi,  // chat completions; also Mistral, LM Studio, Azure and compatibles
  Anthropic,
  Gemini,
  DeepSeek,
  OpenRouter,
  Groq,
  Xai,
  Cohere,
  Together,
  Fireworks,
  Ollama,
  Vertex,
  BedrockApiKey,
  BedrockSigV4,
};

std::string_view adapter_kind_name(AdapterKind kind);
// The provider's published API base, ending in "/".
std::string default_endpoint(AdapterKind kind);
// Adapters that speak the OpenAI chat-completions form.
bool speaks_openai_chat(AdapterKind kind);

struct NoAuth {
  friend bool operator==(const NoAuth&, const NoAuth&) = default;
};
struct ApiKey {
  std::string key;
  friend bool operator==(const ApiKey&, const ApiKey&) = default;
};
// A complete request URL and headers that replace the adapter's own.
struct RequestOverride {
  std::string url;
  http::Headers headers;
  friend bool operator==(const RequestOverride& a, const RequestOverride& b) {
    if (a.url != b.url || a.headers.size() != b.headers.size()) return false;
    for (std::size_t i = 0; i < a.headers.size(); ++i)
      if (a.headers[i].name != b.headers[i].name || a.headers[i].value != b.headers[i].value) return false;
    return true;
  }
};
using AuthData = std::variant<NoAuth, ApiKey, RequestOverride>;

struct ServiceTarget {
  std::string endpoint;
  AuthData auth;
  AdapterKind kind = AdapterKind::OpenAi;
  std::string model;
};

using TargetResolver = std::function<ServiceTarget(ServiceTarget)>;

// The default target of a model string "namespace::model": the adapter named
// by the namespace (OpenAI when unknown or absent), its default endpoint, no
// credential, and the part after the first "::".
ServiceTarget default_target(std::string_view model);

}  // namespace orvane::llm::chat_client

// The built-in catalog of the 18 LLM providers an own-key account can use,
// with the client adapter that serves each and the provider-qualified model
// names ("provider::model"). The catalog is code, not data: every call builds
// the same entries in the same order, so readers never share or mutate it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "contracts/error.hpp"
#include "llm/chat_client/service_target.hpp"

namespace orvane::llm::provider {

enum class ProviderCapability : std::uint8_t { Streaming, ToolCalling, Reasoning, Usage, ModelDiscovery };

std::string_view capability_text(ProviderCapability capability);

struct ProviderFieldDefinition {
  std::string key;
  std::string label;
  bool secret = false;
  bool required = false;
  std::optional<std::string> placeholder;

  bool operator==(const ProviderFieldDefinition&) const = default;
};

struct ProviderDefinition {
  std::string id;
  std::string display_name;
  std::string auth_kind;
  std::vector<ProviderFieldDefinition> fields;
  std::vector<ProviderCapability> capabilities;
  std::vector<std::string> recommended_models;
  bool local = false;

  bool operator==(const ProviderDefinition&) const = default;
};

// The adapter of the multi-provider chat client, named by the API it speaks.
using AdapterKind = chat_client::AdapterKind;

std::vector<ProviderDefinition> provider_catalog();
// Exact, byte-for-byte lookup.
std::optional<ProviderDefinition> provider_definition(std::string_view provider_id);
Result<AdapterKind> adapter_kind_for(std::string_view provider_id);

// "provider::model", unless the model id already carries a "::" namespace.
std::string namespaced_model(std::string_view provider_id, std::string_view model_id);
// The text after the first "::"; a model id without one is its own name.
std::string strip_provider_namespace(std::string_view model_id);

// JSON with the keys in declaration order (camelCase); a missing placeholder
// is written as null.
nlohmann::ordered_json to_json(const ProviderFieldDefinition& field);
nlohmann::ordered_json to_json(const ProviderDefinition& definition);

}  // namespace orvane::llm::provider

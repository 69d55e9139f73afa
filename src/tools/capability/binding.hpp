// What a registrant supplies beside a tool to register it as a capability,
// the (id, version, hash) reference that workflow nodes and UI actions keep,
// and the answer of a successful check of such a reference.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/capability/descriptor.hpp"

namespace orvane::tools::capability {

struct ToolCapabilityRegistrationV1 {
  std::string capability_id;
  std::string capability_version;
  std::optional<std::string> prompt_snippet;
  std::vector<std::string> prompt_guidelines;
  std::vector<ToolDirectIntentExampleV1> direct_intent_examples;
  ToolCapabilitySourceV1 source;
  ToolRuntimeMetadataV1 runtime;
  std::optional<Json> output_schema;
  ToolSafetyMetadataV1 safety;
};

struct ToolCapabilityBindingV1 {
  std::string capability_id;
  std::string capability_version;
  std::string schema_hash;
};

struct ValidatedToolCapabilityBindingV1 {
  std::string capability_id;
  std::string capability_version;
  std::string schema_hash;
  std::string runtime_tool_id;
  bool requires_approval = false;
};

}  // namespace orvane::tools::capability

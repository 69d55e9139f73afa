// The capability descriptor: the versioned record of one LLM-callable tool as
// a capability, with the six records and enumerations it is made of. Bindings
// pin a capability by (capabilityId, capabilityVersion, schemaHash). The JSON
// form has a fixed member order and leaves out empty optional members; the
// reader accepts members in any order, skips unknown keys (but not inside a
// direct intent example) and fails as a whole on the first bad member.
// Writers keep schemaHash equal to the canonical hash of the two schemas; the
// reader does not check it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/error.hpp"

namespace orvane::tools::capability {

using Json = nlohmann::json;

enum class ToolCapabilityCategoryV1 : std::uint8_t { Builtin, NodePackage, Mcp };

std::string_view as_str(ToolCapabilityCategoryV1 category);  // "builtin", "node_package", "mcp"
std::string_view log_name(ToolCapabilityCategoryV1 category);  // "Builtin", "NodePackage", "Mcp"
Result<ToolCapabilityCategoryV1> parse_category(std::string_view text);

struct ToolCapabilitySourceV1 {
  ToolCapabilityCategoryV1 category = ToolCapabilityCategoryV1::Builtin;
  std::optional<std::string> provider_id;
  std::optional<std::string> provider_version;
  bool operator==(const ToolCapabilitySourceV1&) const = default;
};

struct ToolRuntimeMetadataV1 {
  std::string kind;
  std::optional<std::string> version;
  bool operator==(const ToolRuntimeMetadataV1&) const = default;
};

// The three hints are "not stated" when absent and written as null then.
struct ToolSafetyMetadataV1 {
  std::optional<bool> read_only;
  std::optional<bool> destructive;
  std::optional<bool> idempotent;
  bool requires_approval = false;
  bool operator==(const ToolSafetyMetadataV1&) const = default;
};

struct ToolDirectIntentExampleV1 {
  std::string prompt;
  std::vector<std::string> recent_user_prompts;
  bool operator==(const ToolDirectIntentExampleV1&) const = default;
};

// Available, or unavailable / needs_review with a reason; `reason` is empty
// for available, so defaulted equality compares status and reason.
class CapabilityAvailabilityV1 {
 public:
  enum class Status : std::uint8_t { Available, Unavailable, NeedsReview };

  CapabilityAvailabilityV1() = default;
  static CapabilityAvailabilityV1 available() { return {}; }
  static CapabilityAvailabilityV1 unavailable(std::string reason) { return {Status::Unavailable, std::move(reason)}; }
  static CapabilityAvailabilityV1 needs_review(std::string reason) { return {Status::NeedsReview, std::move(reason)}; }

  Status status() const { return status_; }
  const std::string& reason() const { return reason_; }
  bool is_available() const { return status_ == Status::Available; }
  std::string_view status_name() const;  // "available", "unavailable", "needs_review"
  bool operator==(const CapabilityAvailabilityV1&) const = default;

 private:
  CapabilityAvailabilityV1(Status status, std::string reason) : status_(status), reason_(std::move(reason)) {}
  Status status_ = Status::Available;
  std::string reason_;
};

struct ToolCapabilityDescriptorV1 {
  std::uint8_t schema_version = 1;
  std::string capability_id;
  std::string runtime_tool_id;
  std::string capability_version;
  std::string llm_alias;
  std::string title;
  std::string description;
  std::optional<std::string> prompt_snippet;
  std::vector<std::string> prompt_guidelines;
  std::vector<ToolDirectIntentExampleV1> direct_intent_examples;
  ToolCapabilitySourceV1 source;
  ToolRuntimeMetadataV1 runtime;
  Json input_schema;
  std::optional<Json> output_schema;
  std::string schema_hash;
  CapabilityAvailabilityV1 availability;
  ToolSafetyMetadataV1 safety;
};

// Compact JSON writers (members in the record's order).
void append_json(std::string& out, ToolCapabilityCategoryV1 category);
void append_json(std::string& out, const ToolCapabilitySourceV1& source);
void append_json(std::string& out, const ToolRuntimeMetadataV1& runtime);
void append_json(std::string& out, const ToolSafetyMetadataV1& safety);
void append_json(std::string& out, const ToolDirectIntentExampleV1& example);
void append_json(std::string& out, const CapabilityAvailabilityV1& availability);
void append_json(std::string& out, const ToolCapabilityDescriptorV1& descriptor);

// A direct intent example as an in-memory JSON value, same members and omissions.
Json to_json(const ToolDirectIntentExampleV1& example);

// Readers from a parsed JSON value.
Result<void> read_json(const Json& value, ToolCapabilityCategoryV1& out);
Result<void> read_json(const Json& value, ToolCapabilitySourceV1& out);
Result<void> read_json(const Json& value, ToolRuntimeMetadataV1& out);
Result<void> read_json(const Json& value, ToolSafetyMetadataV1& out);
Result<void> read_json(const Json& value, ToolDirectIntentExampleV1& out);
Result<void> read_json(const Json& value, CapabilityAvailabilityV1& out);
Result<void> read_json(const Json& value, ToolCapabilityDescriptorV1& out);

}  // namespace orvane::tools::capability

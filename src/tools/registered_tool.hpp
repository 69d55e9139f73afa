// One tool as the registry holds it, and its LLM-facing form. A plain value:
// copying copies texts, source and schema and adds one reference to the
// shared handler.
#pragma once

#include <optional>
#include <string>

#include "tools/capability/descriptor.hpp"
#include "tools/tool_handler.hpp"
#include "tools/tool_source.hpp"

namespace orvane::tools {

struct RegisteredTool {
  std::optional<ToolSource> source;
  std::string name;  // unique in the registry
  std::string description;
  Json parameters;  // JSON Schema of the arguments
  ToolHandler handler;
  bool requires_approval = false;
  capability::ToolCapabilityCategoryV1 category = capability::ToolCapabilityCategoryV1::Builtin;

  // The tag of the source, if any.
  std::optional<std::string> source_tag() const {
    if (!source) return std::nullopt;
    return source->tag();
  }
};

struct LlmToolSchema {
  std::string tool_type = "function";
  std::string name;  // the LLM alias
  std::string description;
  Json parameters;
};

}  // namespace orvane::tools

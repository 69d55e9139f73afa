// The built-in tools that need no service: "list_nodes" (the ten workflow
// node ids), "ask_user" (a clarification form echoed back so it reaches the
// user through the tool call) and "create_rule" (a rule draft for one of the
// nodes, returned and never stored). Each builder gives a fresh record.
#pragma once

#include <array>
#include <string_view>

#include "tools/registered_tool.hpp"

namespace orvane::tools::builtins {

inline constexpr std::string_view kBuiltinSourceTag = "orvane.builtins";

inline constexpr std::array<std::string_view, 10> BUILTIN_NODE_IDS{
    "document_ingest", "document_to_markdown", "record_classify",  "record_review",   "record_export",
    "table_extract",   "analysis_summary",     "analysis_trends",  "workflow_router", "approval_ingest",
};

RegisteredTool build_list_nodes_tool();
RegisteredTool build_ask_user_tool();
RegisteredTool build_create_rule_tool();

// The record every built-in builder starts from: source tag, name,
// description, schema, handler, no approval, category builtin.
RegisteredTool builtin_record(std::string_view source_tag, std::string_view name, std::string_view description,
                              Json parameters, ToolHandler handler);

}  // namespace orvane::tools::builtins

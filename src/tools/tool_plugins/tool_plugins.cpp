/*
 * Builds the tool definitions for document AI, Office and artifact copies and puts them into the
 * registry. Constant tables supply the names, descriptions and flags; each registration function
 * turns them into a RegisteredTool with a handler, a Descriptor, an output schema and safety
 * flags, and register_one combines these into one registry call. The handlers run long after
 * registration, so they own copies of what they need, except the shell, which they hold as a plain
 * pointer and which must outlive them. Registration runs in sequence and stops at the first
 * failure, with no undo of the tools already entered.
 */
#include "tools/tool_plugins/tool_plugins.hpp"

#include <algorithm>
#include <array>

#include "app/version.hpp"
#include "tools/handler.hpp"
#include "tools/registry/tool_registry.hpp"
#include "tools/tool_plugins/artifact.hpp"
#include "tools/tool_plugins/doc_ai.hpp"
#include "tools/tool_plugins/office_args.hpp"
#include "tools/tool_plugins/office_tools.hpp"

// g++ 12 misreports the sized delete of Asio's coroutine frames in this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvane::tools::tool_plugins {

namespace {

using nlohmann::json;
using capability::ToolCapabilityCategoryV1;
using ProjectsPtr = std::shared_ptr<project_context::ProjectContextManager>;

constexpr std::string_view kDocAiSource = "tool-plugin:doc-ai";
// Fills the capability, runtime and provider versions of every document AI tool, so changing it
// changes all three.
constexpr std::string_view kDocAiVersion = "doc-ai-v1";
constexpr std::string_view kOfficeSource = "orvane.office_runtime";
constexpr std::string_view kArtifactSource = "orvane.artifact_store";
constexpr std::string_view kArtifactVersion = "artifact-copy-v1";

// name is what callers see in the registry. component_tool is what the handler passes to
// run_doc_ai_tool_call, and it also decides whether the tool is read-only.
struct DocAiRow {
  std::string_view name, description, component_tool;
};

// The size is written out, so it has to follow the rows: too many do not compile, while too few
// leave empty rows that the loop would still register.
constexpr std::array<DocAiRow, 8> kDocAiTools{{
    {"orvane.doc_ai.markitdown", "Convert an authorized local document to Markdown through the managed doc-ai component.",
     "markitdown"},
    {"orvane.doc_ai.xlsx_read", "Read an authorized XLSX file through the managed doc-ai component.", "xlsx-read"},
    {"orvane.doc_ai.xlsx_write", "Write an XLSX output copy from an authorized request JSON through doc-ai.",
     "xlsx-write"},
    {"orvane.doc_ai.pdf_text", "Extract text from an authorized PDF through the managed doc-ai component.", "pdf-text"},
    {"orvane.doc_ai.pdf_smart_read", "Read PDF text with PDFium and invoke OCR only when text coverage is low.",
     "pdf-smart-read"},
    {"orvane.doc_ai.pdf_annotate", "Annotate a PDF output copy from an authorized request JSON through doc-ai.",
     "pdf-annotate"},
    {"orvane.doc_ai.paddleocr", "Run OCR only for an authorized scanned or image-dominant document.", "paddleocr"},
    {"orvane.doc_ai.docling", "Parse an authorized complex-layout document with the prepared Docling component.",
     "docling"},
}};

// Matched against component_tool, not the public name. A tool left out of this list, as xlsx-write
// and pdf-annotate are, is registered as not read-only, so a new reading tool must be added here
// too.
constexpr std::array<std::string_view, 6> kReadOnlyComponentTools{"markitdown", "xlsx-read", "pdf-text",
                                                                  "pdf-smart-read", "paddleocr", "docling"};

// The two flags are separate: a tool may write and still need no approval, as batch_edit and
// render do.
struct OfficeRow {
  std::string_view name, description;
  bool read_only, approval;
};

// The part of the name after the last dot selects both the schema and the branch in
// run_office_tool, so renaming a row means changing those places as well. The officecli row is the
// only one that asks for approval.
constexpr std::array<OfficeRow, 6> kOfficeTools{{
    {"orvane.office.route",
     "Choose the prepared Office engine deterministically before creating, editing, inspecting, rendering, "
     "validating, or bulk-generating an Office file.",
     true, false},
    {"orvane.office.officecli",
     "Run any command supported by the pinned upstream OfficeCLI 1.0.141 binary. The command is passed through "
     "without verb or option filtering.",
     false, true},
    {"orvane.office.inspect", "Inspect an authorized DOCX/XLSX/PPTX with the bundled Office runtime.", true, false},
    {"orvane.office.batch_edit", "Apply a validated batch of structured edits to a new Office output copy.", false,
     false},
    {"orvane.office.render", "Render an authorized Office file to a new HTML or PPTX SVG review artifact.", false,
     false},
    {"orvane.office.validate", "Validate OOXML schema and relationships without modifying the file.", true, false},
}};

// The result is filled by position, so the order must follow the struct's fields. The third value
// is true for read-only tools and unset, not false, for the rest, which leaves it undeclared for
// tools that write.
capability::ToolSafetyMetadataV1 safety(bool read_only, bool approval) {
  return {read_only, false, read_only ? std::optional<bool>(true) : std::nullopt, approval};
}

// Only runtime_version owns its text. The views must point at storage that lasts through
// registration, and the callers here use constants and literals.
struct Descriptor {
  std::string_view version;
  std::string_view runtime_kind;
  std::string runtime_version;
  std::string_view provider_version;
};

// Takes the tool, descriptor and schema by value, so they live in this frame while the registry
// call is awaited.
runtime::Task<Result<void>> register_one(registry::ToolRegistry& registry, RegisteredTool tool, Descriptor descriptor,
                                         json output_schema, capability::ToolSafetyMetadataV1 safety_flags) {
  capability::ToolCapabilityRegistrationV1 registration;
  // The registration copies name, category and source tag out of the tool, so these lines must
  // stay ahead of the move into register_capability.
  registration.capability_id = tool.name;
  registration.capability_version = std::string(descriptor.version);
  registration.runtime = {std::string(descriptor.runtime_kind), descriptor.runtime_version};
  registration.source = {tool.category, tool.source_tag(), std::string(descriptor.provider_version)};
  registration.output_schema = std::move(output_schema);
  registration.safety = safety_flags;
  auto registering = registry.register_capability(std::move(tool), std::move(registration));
  co_return co_await std::move(registering);
}

// Neither property is listed as required, so the schema lets a call through with path, requestPath
// or neither, and the handler has to deal with the last case. Unknown keys are ruled out.
json doc_ai_parameters() {
  return {{"type", "object"},
          {"properties",
           {{"path", {{"type", "string"}, {"description", "Authorized local input file or request JSON path."}}},
            {"requestPath",
             {{"type", "string"}, {"description", "Alias for path when the tool consumes a request JSON."}}}}},
          {"additionalProperties", false}};
}

runtime::Task<Result<void>> register_doc_ai_tools(platform::Shell& shell, registry::ToolRegistry& registry,
                                                  ProjectsPtr projects) {
  for (const auto& row : kDocAiTools) {
    // projects is copied for each row, since each tool builds its own authorization from it.
    auto registered = co_await register_doc_ai_tool(shell, registry, projects, row.name, row.description,
                                                    row.component_tool);
    if (!registered) co_return registered;
  }
  co_return Result<void>{};
}

runtime::Task<Result<void>> register_doc_ai_tool_plugin_tools(platform::Shell& shell, registry::ToolRegistry& registry,
                                                              ProjectsPtr projects) {
  co_return co_await register_doc_ai_tools(shell, registry, std::move(projects));
}

runtime::Task<Result<void>> register_office_tools(platform::Shell& shell, registry::ToolRegistry& registry,
                                                  ProjectsPtr projects) {
  // Captured as a pointer because the handler must be copyable and must not copy the shell.
  const platform::Shell* app = &shell;
  // One authorization is built for the group, and each handler captures its own copy.
  DocAiAuthorization authorization(projects);
  for (const auto& row : kOfficeTools) {
    // For "orvane.office.batch_edit" the last dot is at index 13, so the text from 14 on,
    // "batch_edit", is the short name.
    std::string short_name(row.name.substr(row.name.rfind('.') + 1));
    RegisteredTool tool;
    tool.source = ToolSource::from(kOfficeSource);
    tool.name = row.name;
    tool.description = row.description;
    tool.parameters = office_tool_schema(short_name);
    // run_office_tool takes the authorization and the name by value, so the task it returns holds
    // its own copies and does not depend on the lambda's captures while it is suspended.
    tool.handler = handler::make_handler([app, authorization, short_name](json args) {
      return run_office_tool(*app, authorization, short_name, std::move(args));
    });
    // The same flag also goes into the safety metadata below. Both come from the row so that the
    // two cannot disagree.
    tool.requires_approval = row.approval;
    tool.category = ToolCapabilityCategoryV1::Builtin;
    // The pinned OfficeCLI version serves as both the runtime and the provider version.
    Descriptor descriptor{"office-runtime-v1", "bundled_native_runtime", std::string(kOfficeCliVersion),
                          kOfficeCliVersion};
    json output_schema = {{"type", "object"}};
    auto flags = safety(row.read_only, row.approval);
    auto registered = co_await register_one(registry, std::move(tool), std::move(descriptor), std::move(output_schema),
                                            flags);
    if (!registered) co_return registered;
  }
  co_return Result<void>{};
}

// Wraps the plain call to write_artifact_copy in the task that the handler returns. The parameters
// are values, so storage and projects are kept alive by the frame.
runtime::Task<Result<json>> artifact_call(std::shared_ptr<storage::StorageEngine> storage, ProjectsPtr projects,
                                          json arguments) {
  co_return write_artifact_copy(storage, projects, arguments);
}

runtime::Task<Result<void>> register_artifact_write_copy_tool(registry::ToolRegistry& registry,
                                                              std::shared_ptr<storage::StorageEngine> storage,
                                                              ProjectsPtr projects) {
  RegisteredTool tool;
  tool.source = ToolSource::from(kArtifactSource);
  tool.name = "orvane.artifact.write_copy";
  tool.description = "Write a managed workflow artifact copy without overwriting source files.";
  json properties = json::object();
  // These keys are plain strings, while "json" below takes an object. Nothing is marked required,
  // so the choice between sourcePath, content and json is not expressed in the schema.
  for (const char* key : {"workflowId", "executionId", "fileName", "sourcePath", "content", "sourceStep"})
    properties[key] = {{"type", "string"}};
  properties["json"] = {{"type", "object"}};
  tool.parameters = {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  tool.handler = handler::make_handler(
      [storage, projects](json args) { return artifact_call(storage, projects, std::move(args)); });
  tool.category = ToolCapabilityCategoryV1::Builtin;
  Descriptor descriptor{kArtifactVersion, "native_rust", std::string(app::version()), kArtifactVersion};
  json output_schema = {{"type", "object"},
                        {"properties",
                         {{"artifactRef", {{"type", "string"}}},
                          {"path", {{"type", "string"}}},
                          {"bytes", {{"type", "integer"}}}}}};
  // Declared as writing but without approval, like the Office tools that produce new copies.
  auto flags = safety(false, false);
  co_return co_await register_one(registry, std::move(tool), std::move(descriptor), std::move(output_schema), flags);
}

}  // namespace

// Registers a single document AI tool; the loop over kDocAiTools calls it once per row. The three
// views are read inside the coroutine, so their text must stay valid until the task has finished.
runtime::Task<Result<void>> register_doc_ai_tool(platform::Shell& shell, registry::ToolRegistry& registry,
                                                 ProjectsPtr projects, std::string_view name,
                                                 std::string_view description, std::string_view component_tool) {
  // A component tool not found in the list counts as writing, the more cautious of the two
  // declarations.
  const bool read_only = std::ranges::find(kReadOnlyComponentTools, component_tool) != kReadOnlyComponentTools.end();
  const platform::Shell* app = &shell;
  DocAiAuthorization authorization(std::move(projects));
  // The handler outlives this call, so it captures an owned string and not the view.
  std::string tool_name(component_tool);
  RegisteredTool tool;
  tool.source = ToolSource::from(kDocAiSource);
  tool.name = name;
  tool.description = description;
  tool.parameters = doc_ai_parameters();
  tool.handler = handler::make_handler([app, authorization, tool_name](json args) {
    return run_doc_ai_tool_call(*app, tool_name, authorization, std::move(args));
  });
  tool.category = ToolCapabilityCategoryV1::NodePackage;
  json output_schema = {{"type", "object"}};
  // Only markitdown declares the fields of its result; the other tools promise no more than an
  // object.
  if (component_tool == "markitdown")
    output_schema["properties"] = {{"format", {{"type", "string"}}}, {"text", {{"type", "string"}}}};
  Descriptor descriptor{kDocAiVersion, "managed_python_component", std::string(kDocAiVersion), kDocAiVersion};
  auto flags = safety(read_only, false);
  co_return co_await register_one(registry, std::move(tool), std::move(descriptor), std::move(output_schema), flags);
}

runtime::Task<Result<void>> register_tool_plugin_tools(platform::Shell& shell, registry::ToolRegistry& registry,
                                                       std::shared_ptr<storage::StorageEngine> storage,
                                                       ProjectsPtr projects) {
  // The first two calls receive copies of projects because it is still needed afterwards. Only the
  // last call may move it, along with storage, which just the artifact tool uses.
  auto doc_ai = co_await register_doc_ai_tool_plugin_tools(shell, registry, projects);
  if (!doc_ai) co_return doc_ai;
  auto office = co_await register_office_tools(shell, registry, projects);
  if (!office) co_return office;
  co_return co_await register_artifact_write_copy_tool(registry, std::move(storage), std::move(projects));
}

}  // namespace orvane::tools::tool_plugins

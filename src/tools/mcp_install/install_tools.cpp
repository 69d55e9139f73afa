/*
 * Turns agent tool calls into MCP installs in two steps. Both registered tools run the same
 * coroutine, handle: arguments with a non-empty previewId go to finish_preview, which discards or
 * applies, and other calls are brought to .mcp.json text, given directly or rendered from the
 * catalog, and go through prepare to approval_output. The block built there carries the name of
 * the tool to call again and the exact arguments for that call. Nothing is remembered here between
 * the two calls; the preview id is the only link, and the shared import service resolves it.
 */
#include "tools/mcp_install/install_tools.hpp"

#include <array>
#include <span>

#include "tools/arguments.hpp"
#include "mcp/market/catalog_document.hpp"
#include "tools/handler.hpp"
#include "tools/registry/tool_registry.hpp"
#include "util/plain_json.hpp"

namespace orvane::tools::mcp_install {

namespace {

using nlohmann::json;
namespace import = mcp::import;

constexpr std::string_view kConfigDescription =
    "Import an MCP server from a standard .mcp.json document. Use this when the user wants to install, add, "
    "configure, or reinstall an MCP server and provides a complete JSON config (or the config can be read from a "
    "trusted source like a repository README). Never use bash/pip/npm/uv for MCP installation. Literal env or header "
    "credentials are rejected; use placeholders such as ${TOKEN}. The host always shows a redacted confirmation "
    "before applying the one-time preview.";

constexpr std::string_view kCatalogDescription =
    "Install an MCP from the Orvane plugin catalog by name. Use this when the user asks to install a named MCP "
    "plugin (e.g. kingdee, github, slack) from the built-in catalog. Do NOT use bash/pip/npm/uv for MCP "
    "installation. The catalog entry is converted to a standard .mcp.json preview and requires the same host "
    "confirmation.";

// Both tools register this same snippet and the guidelines below, so each text has to make sense
// whichever of the two tools it is shown with.
constexpr std::string_view kPromptSnippet =
    "MCP installation has three paths, in priority order:\n"
    "1. If the MCP name is in the built-in catalog \u2014 call install_catalog with pluginId.\n"
    "2. If the user provides a GitHub repo URL or a package name not in the catalog \u2014 search the repo's README, "
    "extract the .mcp.json configuration block, and call install_config with the complete mcpJson. All credential "
    "values MUST be placeholders like ${TOKEN}, never literal secrets.\n"
    "3. If no catalog entry exists AND the README contains no standard config \u2014 tell the user to provide a "
    ".mcp.json file or paste the config, then call install_config.\n"
    "\n"
    "NEVER use bash, pip, npm, or uv to install MCP packages. Those only install system packages and will NOT "
    "connect the MCP to Orvane. The host always shows a redacted confirmation before applying the one-time preview.";

// The word catalog_entry_unavailable is the one handle puts into its failure when a catalog entry
// cannot be rendered. The first guideline tells the model to move on when it sees that word, so
// the two must change together.
constexpr std::array<std::string_view, 5> kGuidelines = {
    "FIRST: try install_catalog with the pluginId. If it returns catalog_entry_unavailable, the MCP is not in the "
    "built-in catalog \u2014 move to the next step.",
    "SECOND: for any MCP not in the catalog, search GitHub for its repository, read the README, and look for an "
    "mcpServers JSON block or a 'Configuration' section with command/args/env. Extract the complete .mcp.json "
    "document from the README. All env values MUST use ${VAR} placeholders \u2014 never copy literal secrets from "
    "README examples.",
    "THIRD: if the README has no standard .mcp.json or the GitHub search returns nothing useful, tell the user "
    "clearly: 'This MCP is not in the catalog and I couldn't find a standard configuration in its repository. "
    "Please provide a .mcp.json file or paste the configuration.' Do NOT guess command names, args, or env vars.",
    "For reinstall requests: do NOT run bash uv/pip/npm commands. Call install_catalog or install_config instead.",
    "Do not invent previewId, approvalSummary, or discard; those fields are reserved for the trusted host "
    "continuation.",
};

// The array sizes are written out: a size larger than the list would leave empty views at the end,
// and examples_of would turn those into empty examples.
constexpr std::array<std::string_view, 6> kConfigPrompts = {"安装 MCP",     "添加 MCP 服务器",    "导入 MCP 配置",
                                                            "帮我安装 MCP", "Install MCP server", "Import MCP configuration"};
constexpr std::array<std::string_view, 4> kCatalogPrompts = {"安装 MCP 插件", "从插件市场安装 MCP",
                                                             "Install MCP from catalog", "Install MCP plugin"};

// Selects everything that differs between the two tools: name, description, main argument field
// and the branch handle takes on a first call.
enum class Variant { Config, Catalog };

// Takes a span so that prompt arrays of different lengths fit. The second member of each example
// stays empty.
std::vector<capability::ToolDirectIntentExampleV1> examples_of(std::span<const std::string_view> prompts) {
  std::vector<capability::ToolDirectIntentExampleV1> examples;
  for (auto prompt : prompts) examples.push_back({std::string(prompt), {}});
  return examples;
}

// The separator goes in only once there is text before it, so {"a", "b"} with ", " gives "a, b"
// and an empty list gives an empty string.
std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// Makes one line per server, in preview order, with the optional parts added only when they apply.
// A server github with transport stdio that lacks TOKEN reads "github (stdio)；缺少凭证: TOKEN". The
// text holds names of missing credentials, not values.
std::string summary_text(const import::McpConfigImportPreview& preview) {
  std::vector<std::string> lines;
  for (const auto& server : preview.servers) {
    std::vector<std::string> parts{server.server_name + " (" + server.transport + ")"};
    if (!server.explicit_dependency_overrides.empty())
      parts.push_back("依赖覆盖: " + join(server.explicit_dependency_overrides, ", "));
    if (!server.missing_credential_names.empty())
      parts.push_back("缺少凭证: " + join(server.missing_credential_names, ", "));
    if (server.replaces_existing_plugin) parts.emplace_back("替换现有配置");
    lines.push_back(join(parts, "；"));
  }
  return join(lines, "\n");
}

// Server ids are ASCII, so the first character's upper-case form is ASCII too.
std::string display_target(const import::McpConfigImportPreview& preview) {
  // Only a single server is shown by name; any other number becomes a count, so two servers give
  // "2 个 MCP".
  if (preview.servers.size() != 1) return std::to_string(preview.servers.size()) + " 个 MCP";
  std::string name = preview.servers.front().server_name;
  // The range test leaves digits and upper-case letters alone and guards against an empty name.
  // For "github", 'g' - 'a' + 'A' is 'G', which gives "Github MCP".
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name + " MCP";
}

// The common end of both first-call branches, so catalog text is held to the same agent-origin
// rules as pasted text. tool_name is a view that is read after a suspension; the callers pass
// constants with static storage, and a view of a temporary string would dangle here.
runtime::Task<Result<json>> prepare(Service service, std::string mcp_json, std::string_view tool_name) {
  import::McpConfigPrepareImportRequest request{import::JsonImportSource{std::move(mcp_json), std::nullopt},
                                                import::McpConfigImportOrigin::Agent};
  auto preparing = service->prepare_import(std::move(request));
  auto preview = co_await std::move(preparing);
  if (!preview) co_return fail(import_failure(preview.error()));
  co_return approval_output(*preview, tool_name);
}

// The parameters are taken by value because the task outlives the handler call that created it:
// the frame then owns the arguments, and its share of the service keeps that object alive until
// the task ends.
runtime::Task<Result<json>> handle(Service service, Variant variant, json arguments,
                                   std::optional<ToolRuntimeContext> context) {
  // Tested before the variant, so a preview id wins even when the main field is given too, and the
  // variant plays no part in finishing. An empty or non-string previewId counts as absent, and the
  // call is then treated as a first call that needs its main field.
  if (auto preview_id = internal_preview_id(arguments)) {
    auto finishing = finish_preview(service, std::move(*preview_id), std::move(arguments), std::move(context));
    co_return co_await std::move(finishing);
  }
  if (variant == Variant::Config) {
    auto text = required_string(arguments, "mcpJson");
    if (!text) co_return fail(std::move(text.error()));
    auto preparing = prepare(service, std::move(*text), kConfigToolName);
    co_return co_await std::move(preparing);
  }
  auto plugin_id = required_string(arguments, "pluginId");
  if (!plugin_id) co_return fail(std::move(plugin_id.error()));
  auto rendering = mcp::market::catalog_mcp_json(service->storage(), std::move(*plugin_id));
  auto rendered = co_await std::move(rendering);
  // The cause stays out of the agent's answer.
  if (!rendered) co_return fail(import_failure(import::McpFailureV1::security("catalog_entry_unavailable")));
  // Passing the catalog tool's name makes the follow-up call come back to the tool that was first
  // called.
  auto preparing = prepare(service, std::move(*rendered), kCatalogToolName);
  co_return co_await std::move(preparing);
}

// Builds the registry entry for one variant. The source tag set here is the same one register_tool
// gives as the provider id.
RegisteredTool install_tool(Service service, Variant variant) {
  const bool config = variant == Variant::Config;
  RegisteredTool tool;
  tool.source = ToolSource::from(kSourceTag);
  tool.name = std::string(config ? kConfigToolName : kCatalogToolName);
  tool.description = std::string(config ? kConfigDescription : kCatalogDescription);
  tool.parameters = install_schema(config ? "mcpJson" : "pluginId");
  // The captured shared pointer keeps the service alive for as long as any copy of this handler
  // exists.
  tool.handler = handler::make_context_handler([service, variant](json arguments, std::optional<ToolRuntimeContext> context) {
    return handle(service, variant, std::move(arguments), std::move(context));
  });
  // The call as such asks for no approval because a first call ends at a preview; the step that
  // applies one checks the host's grant for that preview itself in finish_preview.
  tool.requires_approval = false;
  return tool;
}

}  // namespace

// oneOf allows exactly one of two shapes: the main field alone, or previewId with approvalSummary.
// Arguments that hold all three match both branches and are therefore invalid. discard is declared
// but required by neither shape, and additionalProperties rejects undeclared names. Any main_field
// other than "mcpJson" gets the catalog description.
json install_schema(std::string_view main_field) {
  const std::string field(main_field);
  const char* description = main_field == "mcpJson"
                                ? "Complete standard .mcp.json JSON text. env/header values must be placeholders."
                                : "Exact plugin ID from the Orvane MCP catalog.";
  return {{"type", "object"},
          {"properties",
           {{field, {{"type", "string"}, {"minLength", 1}, {"description", description}}},
            {"previewId",
             {{"type", "string"},
              {"description", "Reserved for the trusted host continuation; never invent or copy this field."}}},
            {"approvalSummary", {{"type", "string"}, {"description", "Reserved for the trusted host continuation."}}},
            {"discard", {{"type", "boolean"}, {"description", "Reserved for the trusted host rejection path."}}}}},
          {"oneOf", json::array({{{"required", json::array({field})}},
                                 {{"required", json::array({"previewId", "approvalSummary"})}}})},
          {"additionalProperties", false}};
}

// Builds the answer to a first call. The preview id appears both as contextId and inside the
// follow-up arguments, and finish_preview requires the approved context id to equal the id it was
// called with, so the two must stay the same value. tool_name can serve as a capability id because
// register_tool uses the tool's name for that.
json approval_output(const import::McpConfigImportPreview& preview, std::string_view tool_name) {
  // Computed once and used twice, so the summary displayed and the approvalSummary sent back are
  // the same text.
  const std::string summary = summary_text(preview);
  json launches = json::array();
  for (const auto& server : preview.servers) launches.push_back(server.launch);
  json block = {{"version", 1},
                {"title", "安装 MCP 插件"},
                {"summary", summary},
                {"displayAction", "install"},
                {"displayTarget", display_target(preview)},
                {"followupCapabilityId", tool_name},
                {"contextId", preview.preview_id},
                {"launches", std::move(launches)},
                {"arguments", {{"previewId", preview.preview_id}, {"approvalSummary", summary}}}};
  // A preview that cannot be made plain becomes null instead of failing the call; the approval
  // block does not depend on it.
  auto serialised = util::plain_json(import::to_json(preview));
  return {{"executionStatus", "succeeded"},
          {"preview", serialised ? std::move(*serialised) : json(nullptr)},
          {"_orvaneHostApproval", std::move(block)}};
}

// Handles the second call in a fixed order: discard, then the grant, then the summary, then the
// apply. Nothing is applied unless the checks before it have passed.
runtime::Task<Result<json>> finish_preview(Service service, std::string preview_id, json arguments,
                                           std::optional<ToolRuntimeContext> context) {
  // Discarding needs no grant, since it installs nothing. Only a real boolean true counts; a
  // missing value, false or the string "true" falls through to the grant check.
  if (auto discard = arguments.find("discard"); discard != arguments.end() && discard->is_boolean() && discard->get<bool>()) {
    auto discarding = service->discard_import(preview_id);
    const bool discarded = co_await std::move(discarding);
    // The status is cancelled whatever the service answered; the discarded field carries that
    // answer.
    co_return json{{"executionStatus", "cancelled"}, {"previewId", preview_id}, {"discarded", discarded}};
  }
  // Only the user's yes to the host's confirmation of this very preview
  // authorises the apply; a plain tool-call approval names no preview.
  const bool granted = context && context->approval_granted && context->approved_context_id == preview_id;
  if (!granted) co_return fail(OrvaneError::security_violation("MCP config preview requires trusted host approval"));
  // Requires the non-blank approvalSummary that the schema's second shape demands.
  if (auto summary = required_string(arguments, "approvalSummary"); !summary) co_return fail(std::move(summary.error()));
  // This is the last use of preview_id, so it can be moved; the grant comparison above still
  // needed it whole.
  auto applying = service->apply_import(std::move(preview_id));
  auto results = co_await std::move(applying);
  if (!results) co_return fail(import_failure(results.error()));
  json list = json::array();
  // Goes true at the first result that carries a failure and stays true, so three results with one
  // failure answer "partial". The single results still show which server failed.
  bool partial = false;
  for (const auto& result : *results) {
    partial = partial || result.failure.has_value();
    auto item = util::plain_json(import::to_json(result));
    if (!item) co_return fail(std::move(item.error()));
    list.push_back(std::move(*item));
  }
  co_return json{{"executionStatus", partial ? "partial" : "succeeded"}, {"results", std::move(list)}};
}

// Returns an owned string, so the value stays valid after the arguments are moved or destroyed.
// Missing and blank values get the same error, which names the key.
Result<std::string> required_string(const json& arguments, std::string_view key) {
  if (auto text = non_blank_text(arguments, key)) return std::string(*text);
  return fail(OrvaneError::invalid_input(std::string(key) + " 不能为空"));
}

std::optional<std::string> internal_preview_id(const json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find("previewId");
  // The type test has to precede get_ref, which throws when the value is not a string.
  if (it == arguments.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// Joins the failure's text and its incident id with a colon. Prepare, apply and catalog failures
// all pass through here, so the agent sees one form.
OrvaneError import_failure(const import::McpFailureV1& failure) {
  return OrvaneError::validation(import::failure_text(failure) + ":" + failure.incident_id);
}

runtime::Task<Result<void>> register_tool(registry::ToolRegistry& registry, RegisteredTool tool,
                                          std::vector<capability::ToolDirectIntentExampleV1> examples) {
  capability::ToolCapabilityRegistrationV1 registration;
  // Copied while the tool is still whole; the tool is moved into the registry at the end.
  registration.capability_id = tool.name;
  registration.capability_version = std::string(kCapabilityVersion);
  registration.prompt_snippet = std::string(kPromptSnippet);
  for (auto guideline : kGuidelines) registration.prompt_guidelines.emplace_back(guideline);
  registration.direct_intent_examples = std::move(examples);
  registration.runtime = {std::string(kInProcessRuntimeKind), "1"};
  // The provider id must equal the tag of the tool's source: the registry hides a capability node
  // by provider id but a tool by its source tag.
  registration.source = {capability::ToolCapabilityCategoryV1::Builtin, std::string(kSourceTag), "1"};
  registration.output_schema = json{{"type", "object"}};
  // Positional, in the order read only, destructive, idempotent, requires approval. The last value
  // agrees with requires_approval on the tool.
  registration.safety = {false, false, true, false};
  auto registering = registry.register_capability(std::move(tool), std::move(registration));
  co_return co_await std::move(registering);
}

runtime::Task<Result<void>> register_install_config(registry::ToolRegistry& registry, Service service) {
  auto tool = install_tool(std::move(service), Variant::Config);
  auto examples = examples_of(kConfigPrompts);
  co_return co_await register_tool(registry, std::move(tool), std::move(examples));
}

runtime::Task<Result<void>> register_install_catalog(registry::ToolRegistry& registry, Service service) {
  auto tool = install_tool(std::move(service), Variant::Catalog);
  auto examples = examples_of(kCatalogPrompts);
  co_return co_await register_tool(registry, std::move(tool), std::move(examples));
}

// Registers the config tool first and stops if that fails, so the catalog tool is not registered
// then. A config tool that did register stays when the catalog one fails. The service is copied
// for the first call and moved into the second.
runtime::Task<Result<void>> register_mcp_install_tools(registry::ToolRegistry& registry, Service service) {
  auto config = register_install_config(registry, service);
  if (auto registered = co_await std::move(config); !registered) co_return registered;
  co_return co_await register_install_catalog(registry, std::move(service));
}

}  // namespace orvane::tools::mcp_install

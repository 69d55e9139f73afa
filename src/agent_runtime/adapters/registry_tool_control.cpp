#include "agent_runtime/adapters/registry_tool_control.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <unordered_map>

#include "agent_runtime/control_task.hpp"
#include "runtime/oneshot.hpp"
#include "tools/permission.hpp"
#include "tools/registry/llm_names.hpp"
#include "util/uuid.hpp"

namespace orvane::agent_runtime::adapters {

namespace asio = boost::asio;
namespace wa = storage::write_actor;
using control_server::Json;
using tools::capability::ToolCapabilityCategoryV1;

struct RegistryToolControl::ActiveCall {
  explicit ActiveCall(asio::any_io_executor executor) : strand(asio::make_strand(executor)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // emitted only on `strand`, once the task runs
  bool started = false;              // touched only on `strand`
  std::atomic<bool> cancelled{false};
};

namespace {

constexpr std::string_view kApprovalSql =
    "INSERT INTO audit_log (id, action, detail, created_at)\n             VALUES (?, 'agent.tool.approval', ?, "
    "datetime('now'))";

OrvaneError call_cancelled() { return OrvaneError::other("host tool call cancelled"); }

bool slug_keeps(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Every character outside [A-Za-z0-9._-], non-ASCII ones included, becomes one "-".
std::string slug(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: its character is already counted
    out += slug_keeps(c) ? c : '-';
  }
  return out;
}

// The slug without leading and trailing "-".
std::string trimmed_slug(std::string_view text) {
  std::string out = slug(text);
  auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

std::string_view category_prefix(ToolCapabilityCategoryV1 category) {
  switch (category) {
    case ToolCapabilityCategoryV1::Builtin:
      return "orvane:builtin:";
    case ToolCapabilityCategoryV1::NodePackage:
      return "orvane:package:";
    case ToolCapabilityCategoryV1::Mcp:
      return "mcp:";
  }
  return "mcp:";
}

std::string action_class(const tools::capability::ExecutableToolNodeV1& node) {
  const auto& safety = node.safety;
  const bool read_only = safety.read_only.value_or(false);
  if (!safety.destructive) {
    if (safety.requires_approval) return "irreversible";
    if (read_only) return "read";
    return node.source.category == ToolCapabilityCategoryV1::Builtin ? "reversible_write" : "irreversible";
  }
  if (*safety.destructive || safety.requires_approval) return "irreversible";
  return read_only ? "read" : "reversible_write";
}

bool uses_managed_browser(const std::string& source, const std::string& llm_alias) {
  return source == "mcp:chrome" || source == "mcp:playwright" || source.starts_with("chrome:") ||
         llm_alias.starts_with("browser_");
}

Json text_block(std::string text) { return {{"type", "text"}, {"text", std::move(text)}}; }

Json content_blocks(const Json& output) {
  Json blocks = Json::array();
  auto content = output.is_object() ? output.find("content") : output.end();
  if (output.is_object() && content != output.end() && content->is_array()) {
    for (const auto& item : *content) {
      if (!item.is_object()) continue;
      auto member = [&](const char* key) -> const Json* {
        auto it = item.find(key);
        return it != item.end() && it->is_string() ? &*it : nullptr;
      };
      const Json* type = member("type");
      if (!type) continue;
      if (*type == "text") {
        if (const Json* text = member("text")) blocks.push_back(text_block(*text));
      } else if (*type == "image") {
        const Json* data = member("data");
        const Json* mime = member("mimeType");
        if (data && !data->get_ref<const std::string&>().empty() && mime &&
            mime->get_ref<const std::string&>().size() >= 6 &&
            mime->get_ref<const std::string&>().starts_with("image/"))
          blocks.push_back({{"type", "image"}, {"data", *data}, {"mimeType", *mime}});
      } else if (*type == "resource") {
        if (const Json* text = member("text")) blocks.push_back(text_block(*text));
        else if (const Json* uri = member("uri")) blocks.push_back(text_block(*uri));
      }
    }
  }
  if (!blocks.empty()) return blocks;
  if (output.is_string()) {
    blocks.push_back(text_block(output.get<std::string>()));
    return blocks;
  }
  std::string text;
  try {
    text = output.dump();
  } catch (const std::exception&) {
    text = R"({"error":"tool_result_unserializable"})";
  }
  blocks.push_back(text_block(std::move(text)));
  return blocks;
}

Json items(const std::vector<Json>& list) { return Json(list); }

// Runs the tool unless the call was cancelled before its task began. A
// cancel is signalled only once this task runs: the spawn checks for one
// before starting the task and awaits again after catching its exception,
// outside any handler, so an early signal would end the process. For the
// same reason the task stops cancels from throwing before it hands back.
runtime::Task<Result<tools::ToolResult>> run_tool(RegistryToolControl::Registry registry, std::string name,
                                                  std::string call_id, Json arguments,
                                                  std::optional<tools::ToolRuntimeContext> context,
                                                  std::shared_ptr<RegistryToolControl::ActiveCall> handle) {
  handle->started = true;
  if (handle->cancelled.load()) co_return fail(call_cancelled());
  Result<tools::ToolResult> result = fail(call_cancelled());
  std::exception_ptr error;
  try {
    result = co_await registry->execute_with_runtime_context(std::move(name), std::move(call_id),
                                                             std::move(arguments), std::move(context));
  } catch (...) {
    error = std::current_exception();
  }
  co_await asio::this_coro::throw_if_cancelled(false);
  if (error) std::rethrow_exception(error);
  co_return result;
}

using TaskOutcome = std::variant<Result<tools::ToolResult>, std::string>;  // the result, or a failure's text

}  // namespace

Json shape_tool_result(const tools::ToolResult& result) {
  Json details = {{"toolName", result.tool_name},
                  {"durationMs", result.duration_ms},
                  {"output", result.output},
                  {"executionStatus", tools::to_json(result.execution_status)},
                  {"capabilityStatus", tools::to_json(result.capability_status)},
                  {"evidence", items(result.evidence)},
                  {"artifacts", items(result.artifacts)},
                  {"limitations", items(result.limitations)}};
  return {{"result",
           {{"content", content_blocks(result.output)}, {"details", std::move(details)}, {"isError", !result.success}}}};
}

RegistryToolControl::RegistryToolControl(Registry registry, std::set<std::string> preferred_sources,
                                         std::vector<Descriptor> extra_descriptors,
                                         std::optional<std::string> session_id, chat::ChatPermissionMode mode,
                                         std::optional<wa::WriteTx> writer)
    : extra_descriptors_(std::move(extra_descriptors)),
      session_id_(std::move(session_id)),
      registry_(std::move(registry)),
      preferred_sources_(std::move(preferred_sources)),
      writer_(std::move(writer)),
      permission_mode_(mode) {}

std::shared_ptr<RegistryToolControl> RegistryToolControl::for_packages() {
  return std::make_shared<RegistryToolControl>(nullptr, std::set<std::string>{}, std::vector<Descriptor>{},
                                               std::nullopt, chat::ChatPermissionMode::Default, std::nullopt);
}

std::shared_ptr<RegistryToolControl> RegistryToolControl::for_session(Registry registry,
                                                                      std::set<std::string> preferred_sources,
                                                                      std::vector<Descriptor> extra_descriptors,
                                                                      std::string session_id,
                                                                      chat::ChatPermissionMode mode,
                                                                      std::optional<wa::WriteTx> writer) {
  return std::make_shared<RegistryToolControl>(std::move(registry), std::move(preferred_sources),
                                               std::move(extra_descriptors), std::move(session_id), mode,
                                               std::move(writer));
}

std::optional<std::string> RegistryToolControl::source_for(const tools::RegisteredTool& tool) {
  std::string label;
  if (auto tag = tool.source_tag()) {
    label = *tag;
  } else {
    switch (tool.category) {
      case ToolCapabilityCategoryV1::Builtin:
        label = "orvane:builtin";
        break;
      case ToolCapabilityCategoryV1::NodePackage:
        label = "orvane:package";
        break;
      case ToolCapabilityCategoryV1::Mcp:
        label = "mcp:unknown";
        break;
    }
  }
  if (tool.source && tool.category == ToolCapabilityCategoryV1::Builtin && label == "orvane.builtins")
    return "orvane:builtin:" + trimmed_slug(tool.name);
  if (label == "tool-plugin:doc-ai") return "orvane:builtin:doc_ai";
  if (label == "orvane.office_runtime") return "orvane:builtin:office_runtime";
  if (label.starts_with("mcp:") || label.starts_with("chrome:")) return label;
  if (tool.category == ToolCapabilityCategoryV1::Mcp) return "mcp:" + label;
  auto slug = trimmed_slug(label);
  if (slug.empty()) return std::nullopt;
  return std::string(category_prefix(tool.category)) + slug;
}

runtime::Task<Result<std::vector<RegistryToolControl::Descriptor>>> RegistryToolControl::build_list(
    const std::vector<tools::RegisteredTool>& registered) {
  std::unordered_map<std::string, const tools::RegisteredTool*> by_name;
  for (const auto& tool : registered) by_name[tool.name] = &tool;
  auto nodes = co_await registry_->list_capability_nodes();
  if (!nodes) co_return fail(nodes.error());

  std::vector<Descriptor> out;
  for (const auto& node : *nodes) {
    auto found = by_name.find(node.runtime_tool_id);
    const tools::RegisteredTool* tool = found == by_name.end() ? nullptr : found->second;
    std::optional<std::string> source = tool ? source_for(*tool) : std::nullopt;
    const auto& provider = node.source.provider_id;
    if (!source && provider) {
      if (provider->starts_with("mcp:") || provider->starts_with("chrome:")) source = *provider;
      else source = std::string(category_prefix(node.source.category)) + slug(*provider);
    }
    if (!source) continue;

    Descriptor d;
    d.capability_id = node.capability_id;
    d.capability_version = node.capability_version;
    d.schema_hash = node.schema_hash;
    d.name = node.llm_alias;
    d.description = node.description;
    d.prompt_snippet = node.prompt_snippet;
    d.prompt_guidelines = node.prompt_guidelines;
    d.direct_intent_examples = node.direct_intent_examples;
    d.input_schema = node.input_schema;
    d.source = *source;
    if (!node.availability.is_available()) {
      d.availability = std::string(node.availability.status_name());
      d.unavailable_reason = node.availability.reason();
    } else if (!tool) {
      d.availability = "unavailable";
      d.unavailable_reason = "runtime_not_registered";
    } else {
      d.availability = "available";
    }
    d.action_class = action_class(node);
    d.requires_approval = node.safety.requires_approval;
    d.preferred = preferred_sources_.contains(d.source) || (provider && preferred_sources_.contains(*provider));
    d.uses_managed_browser = uses_managed_browser(d.source, node.llm_alias);
    out.push_back(std::move(d));
  }
  out.insert(out.end(), extra_descriptors_.begin(), extra_descriptors_.end());
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  out.erase(std::unique(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name == b.name; }),
            out.end());
  co_return out;
}

runtime::Task<Result<std::vector<RegistryToolControl::Descriptor>>> RegistryToolControl::list() {
  if (!registry_) co_return std::vector<Descriptor>{};
  auto registered = co_await registry_->list();
  if (!registered) co_return fail(registered.error());
  co_return co_await build_list(*registered);
}

std::optional<std::optional<std::string>> RegistryToolControl::take_grant(const Grant& grant) {
  std::lock_guard lock(grants_mutex_);
  auto node = grants_.extract(grant);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

void RegistryToolControl::grant_approval(std::string call_id, std::string capability_id, std::string schema_hash,
                                         std::optional<std::string> context_id) {
  std::lock_guard lock(grants_mutex_);
  grants_.insert_or_assign(Grant{std::move(call_id), std::move(capability_id), std::move(schema_hash)},
                           std::move(context_id));
}

runtime::Task<Result<void>> RegistryToolControl::audit_call_decision(const Descriptor& d, const std::string& call_id,
                                                                     std::string_view decision, bool approval_granted) {
  if (!writer_) co_return Result<void>{};
  Json detail = {{"sessionId", session_id_ ? Json(*session_id_) : Json(nullptr)},
                 {"callId", call_id},
                 {"capabilityId", d.capability_id},
                 {"schemaHash", d.schema_hash},
                 {"permissionMode", chat::as_str(permission_mode_)},
                 {"actionClass", d.action_class},
                 {"availability", d.availability},
                 {"decision", decision},
                 {"approvalGranted", approval_granted}};
  co_return co_await wa::request<void>(*writer_, [&](wa::Done reply) -> wa::WriteOp {
    return wa::InsertAuditLog{"agent.tool.call", std::move(detail), std::move(reply)};
  });
}

runtime::Task<Result<Json>> RegistryToolControl::call(std::string name, std::string call_id, Json arguments,
                                                      bool approval_claimed) {
  if (!registry_) co_return fail(OrvaneError::security_violation("package operations get no host tools"));
  auto registered = co_await registry_->list();
  if (!registered) co_return fail(registered.error());
  auto tool = std::find_if(registered->begin(), registered->end(), [&](const auto& t) {
    return t.name == name || tools::registry::llm_alias_for_internal_id(t.name) == name;
  });
  if (tool == registered->end()) co_return fail(OrvaneError::invalid_input("host tool does not exist"));

  auto listed = co_await build_list(*registered);
  if (!listed) co_return fail(listed.error());
  auto found = std::find_if(listed->begin(), listed->end(), [&](const auto& d) { return d.name == name; });
  if (found == listed->end()) co_return fail(OrvaneError::invalid_input("host tool is not discoverable"));
  const Descriptor descriptor = *found;
  if (descriptor.availability != "available")
    co_return fail(OrvaneError::validation("host tool is not executable: " + descriptor.availability));

  namespace permission = tools::permission;
  const permission::ToolPermissionPolicy policy{
      true, descriptor.requires_approval || descriptor.action_class == "irreversible", tool->category};
  const auto decision = permission::decide_tool_permission(policy, permission_mode_);
  // Only the user's recorded yes authorises a call that needs consent, or
  // one the host says the user approved (a tool's own two-step confirmation).
  std::optional<std::optional<std::string>> grant;
  if (decision == permission::ToolPermissionDecision::Ask || approval_claimed)
    grant = take_grant({call_id, descriptor.capability_id, descriptor.schema_hash});
  const bool approved = grant.has_value();
  if (auto audited = co_await audit_call_decision(descriptor, call_id, permission::as_str(decision), approved);
      !audited)
    co_return fail(audited.error());
  if (decision == permission::ToolPermissionDecision::Deny)
    co_return fail(OrvaneError::security_violation("host tool execution is denied"));
  if (decision == permission::ToolPermissionDecision::Ask && !approved)
    co_return fail(OrvaneError::security_violation("host tool requires explicit user approval"));

  std::optional<tools::ToolRuntimeContext> context;
  if (session_id_) {
    tools::ToolRuntimeContext c;
    c.session_id = *session_id_;
    c.hierarchy = tools::ToolHierarchyContext{}.with_current_tool_call(call_id);
    c.audit_writer = writer_;
    c.approval_granted = approved;
    if (grant) c.approved_context_id = std::move(*grant);
    c.permission_mode = permission_mode_;
    context = std::move(c);
  }

  auto handle = std::make_shared<ActiveCall>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(active_calls_mutex_);
    active_calls_[call_id] = handle;
  }
  auto [done, outcome] = runtime::Oneshot<TaskOutcome>::create();
  asio::co_spawn(handle->strand,
                 run_tool(registry_, tool->name, call_id, std::move(arguments), std::move(context), handle),
                 asio::bind_cancellation_slot(
                     handle->signal.slot(),
                     [done = std::move(done), handle](std::exception_ptr error, Result<tools::ToolResult> result) mutable {
                       if (!error) {
                         done.send(TaskOutcome(std::move(result)));
                         return;
                       }
                       done.send(TaskOutcome(control_server::task_failure_text(error)));
                     }));
  auto ended = co_await outcome.receive();
  {
    std::lock_guard lock(active_calls_mutex_);
    if (auto it = active_calls_.find(call_id); it != active_calls_.end() && it->second == handle)
      active_calls_.erase(it);
  }
  if (handle->cancelled.load()) co_return fail(call_cancelled());
  if (!ended) co_return fail(OrvaneError::internal("host tool task failed: the task was dropped"));
  if (auto* failure = std::get_if<std::string>(&*ended))
    co_return fail(OrvaneError::internal("host tool task failed: " + *failure));
  auto& result = std::get<Result<tools::ToolResult>>(*ended);
  if (!result) co_return fail(result.error());
  co_return shape_tool_result(*result);
}

runtime::Task<Result<bool>> RegistryToolControl::approval_decision(std::string name, std::string call_id,
                                                                   std::string capability_id, std::string schema_hash,
                                                                   std::optional<std::string> context_id,
                                                                   bool approved) {
  if (!writer_) co_return false;
  Json detail = {{"sessionId", session_id_ ? Json(*session_id_) : Json(nullptr)},
                 {"callId", std::move(call_id)},
                 {"toolName", std::move(name)},
                 {"capabilityId", std::move(capability_id)},
                 {"schemaHash", std::move(schema_hash)},
                 {"contextId", context_id ? Json(*context_id) : Json(nullptr)},
                 {"approved", approved}};
  std::vector<wa::Statement> statements;
  statements.emplace_back(std::string(kApprovalSql), std::vector<Json>{util::new_uuid_v4(), detail.dump()});
  auto written = co_await wa::request<void>(*writer_, [&](wa::Done reply) -> wa::WriteOp {
    return wa::ExecTransaction{std::move(statements), std::move(reply)};
  });
  if (!written) co_return fail(written.error());
  co_return true;
}

runtime::Task<Result<bool>> RegistryToolControl::cancel(std::string call_id) {
  std::shared_ptr<ActiveCall> handle;
  {
    std::lock_guard lock(active_calls_mutex_);
    auto it = active_calls_.find(call_id);
    if (it == active_calls_.end()) co_return false;
    handle = it->second;
  }
  handle->cancelled.store(true);
  asio::post(handle->strand, [handle] {
    if (handle->started) handle->signal.emit(asio::cancellation_type::terminal);
  });
  co_return true;
}

}  // namespace orvane::agent_runtime::adapters

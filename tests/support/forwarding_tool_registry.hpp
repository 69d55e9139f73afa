// A tool registry that hands every call to another one (by default a fresh
// real registry): the base of the test doubles that change one or two answers
// of the registry and keep the rest real. A double overrides only what it
// changes and reaches the registry behind it through inner().
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/registry/default_tool_registry.hpp"
#include "tools/registry/tool_registry.hpp"

namespace orvane::testing {

// Passes each registry call to the held registry and returns that registry's task unchanged, so
// results and errors arrive just as the inner one made them. Substitution works only from the
// outside: the inner registry is a separate object and calls its own methods, so a double that
// overrides get() alters nothing the inner execute() does. A test must therefore call the double
// itself to see a changed answer.
class ForwardingToolRegistry : public tools::registry::ToolRegistry {
 public:
  using Inner = std::shared_ptr<tools::registry::ToolRegistry>;
  // create() runs again for each construction that omits the argument. Passing a registry in lets
  // the test keep its own handle on the same object; it must not be null, as the methods
  // dereference it unchecked.
  explicit ForwardingToolRegistry(Inner inner = tools::registry::DefaultToolRegistry::create())
      : inner_(std::move(inner)) {}

  runtime::Task<Result<void>> register_tool(tools::RegisteredTool tool) override {
    // A plain return, not a co_await: the inner call is made at once and its task handed back,
    // with the tool moved into the inner method's own parameter.
    return inner_->register_tool(std::move(tool));
  }
  runtime::Task<Result<void>> register_capability(tools::RegisteredTool tool,
                                                  tools::capability::ToolCapabilityRegistrationV1 r) override {
    return inner_->register_capability(std::move(tool), std::move(r));
  }
  runtime::Task<Result<std::size_t>> attach_capability_storage(std::shared_ptr<storage::StorageEngine> s) override {
    return inner_->attach_capability_storage(std::move(s));
  }
  runtime::Task<Result<void>> unregister(std::string name) override { return inner_->unregister(std::move(name)); }
  runtime::Task<Result<std::size_t>> unregister_by_source(std::string tag) override {
    return inner_->unregister_by_source(std::move(tag));
  }
  runtime::Task<Result<void>> hide_source(std::string tag) override { return inner_->hide_source(std::move(tag)); }
  runtime::Task<Result<void>> publish_source(std::string tag) override {
    return inner_->publish_source(std::move(tag));
  }
  runtime::Task<Result<std::vector<tools::RegisteredTool>>> list() override { return inner_->list(); }
  runtime::Task<Result<std::vector<tools::RegisteredTool>>> list_by_category(
      tools::capability::ToolCapabilityCategoryV1 c) override {
    return inner_->list_by_category(c);
  }
  runtime::Task<Result<tools::registry::LlmToolList>> to_llm_format() override { return inner_->to_llm_format(); }
  runtime::Task<Result<tools::ToolResult>> execute(std::string name, std::string call_id, tools::Json args) override {
    return inner_->execute(std::move(name), std::move(call_id), std::move(args));
  }
  // Forwarded on its own, not through execute(): a double that changes how tools run must override
  // both, or calls with a context go past it to the inner registry.
  runtime::Task<Result<tools::ToolResult>> execute_with_runtime_context(
      std::string name, std::string call_id, tools::Json args, std::optional<tools::ToolRuntimeContext> c) override {
    return inner_->execute_with_runtime_context(std::move(name), std::move(call_id), std::move(args), std::move(c));
  }
  runtime::Task<Result<bool>> requires_approval(std::string name) override {
    return inner_->requires_approval(std::move(name));
  }
  runtime::Task<Result<std::optional<tools::RegisteredTool>>> get(std::string name) override {
    return inner_->get(std::move(name));
  }
  runtime::Task<Result<std::vector<tools::capability::ExecutableToolNodeV1>>> list_capability_nodes() override {
    return inner_->list_capability_nodes();
  }
  // No Result around the optional, unlike get(): an override can answer with a node or nullopt,
  // but has no error value to return.
  runtime::Task<std::optional<tools::capability::ExecutableToolNodeV1>> get_capability_node(std::string id) override {
    return inner_->get_capability_node(std::move(id));
  }
  runtime::Task<Result<tools::capability::ValidatedToolCapabilityBindingV1>> validate_capability_binding(
      tools::capability::ToolCapabilityBindingV1 b) override {
    return inner_->validate_capability_binding(std::move(b));
  }

 protected:
  // An override asks here for the real answer and then alters it; calling its own method of the
  // same name instead would recurse without end.
  tools::registry::ToolRegistry& inner() { return *inner_; }

 private:
  Inner inner_;
};

}  // namespace orvane::testing

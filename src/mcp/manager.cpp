/*
 * Keeps one live client per MCP server name in the shared runtime map and the matching tools in
 * the registry, and replaces the two in phases. Discovery connects a new client and lists its
 * tools; preparing checks them and swaps the registered tools while their source is hidden; commit
 * then puts the client in the map and publishes, or rollback puts the former tools back. The
 * snapshots record what was committed for a name, which is what the undo paths register again. A
 * prepared activation must end in one commit or one rollback, since its source stays hidden until
 * then.
 */
#include "mcp/manager.hpp"

#include "logging/logger.hpp"
#include "mcp/discovery.hpp"

namespace orvane::mcp {

namespace {

constexpr std::string_view kManagerLogTarget = "orvane::mcp";

// Dropping a client that failed on the way: its disconnect result is ignored.
runtime::Task<void> discard(std::unique_ptr<McpClient> client) {
  if (client) (void)co_await client->disconnect();
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

}  // namespace

// The read guard stays held until the tool has answered, because the client is only borrowed from
// the map: commit and disconnect need the write lock to take it out, so it cannot be destroyed in
// mid-call. The parameters are taken by value so that the coroutine owns them while suspended.
runtime::Task<Result<McpToolResult>> call_runtime_tool(std::shared_ptr<McpRuntime> runtime, std::string server,
                                                       std::string tool, Json arguments) {
  auto guard = co_await runtime->lock.read();
  auto it = runtime->clients.find(server);
  if (it == runtime->clients.end()) co_return fail(OrvaneError::invalid_input("MCP 服务器未连接: " + server));
  co_return co_await it->second->call_tool(std::move(tool), std::move(arguments));
}

McpManager::McpManager(std::shared_ptr<tools::registry::ToolRegistry> registry, McpClientFactory make_client)
    : runtime_(std::make_shared<McpRuntime>()), registry_(std::move(registry)), make_client_(std::move(make_client)) {}

// Where the browser and auto-connect code need both locks, they take this one before the manager's
// mutex. Taking them in the opposite order could deadlock with those paths.
runtime::AsyncMutex& plugin_lifecycle_lock() {
  static runtime::AsyncMutex* lock = new runtime::AsyncMutex();  // lives until the process ends
  return *lock;
}

runtime::Task<Result<void>> McpManager::register_snapshot(const std::string& name,
                                                         const McpToolRegistrationSnapshot& snapshot) {
  co_return co_await discovery::register_mcp_tools_with_version(registry_, runtime_, name, snapshot.tools,
                                                                snapshot.tool_security_policy, snapshot.server.version);
}

// A client that fails at either step is disconnected here, so the caller owns one only on success.
// The runtime map, the snapshots and the registry are left as they were.
runtime::Task<Result<McpManager::Discovered>> McpManager::discover(const McpServerConfig& config) {
  auto client = make_client_();
  auto info = co_await client->connect(config);
  if (!info) {
    co_await discard(std::move(client));
    co_return fail(info.error());
  }
  auto tools = co_await client->list_tools();
  if (!tools) {
    co_await discard(std::move(client));
    co_return fail(tools.error());
  }
  co_return Discovered{std::move(client), std::move(*info), std::move(*tools)};
}

runtime::Task<Result<std::vector<McpToolInfo>>> McpManager::probe_server(McpServerConfig config) {
  auto discovered = co_await discover(config);
  if (!discovered) co_return fail(discovered.error());
  co_await discard(std::move(discovered->client));
  co_return std::move(discovered->tools);
}

// The checks here run before the registry is changed, so a rejected server leaves the former tools
// registered and visible. Each rejection must drop the new client itself, since it is not in the
// runtime map yet.
runtime::Task<Result<McpServerActivation>> McpManager::prepare_server_activation(McpServerConfig config) {
  auto discovered = co_await discover(config);
  if (!discovered) co_return fail(discovered.error());
  auto& client = discovered->client;
  auto& info = discovered->info;
  auto& tools = discovered->tools;
  // The compact JSON array's length, counted without building it.
  std::size_t bytes = 2 + (tools.empty() ? 0 : tools.size() - 1);
  std::optional<std::string> serialization_error;
  for (const auto& tool : tools) {
    // The brackets and commas are counted up front: three tools of 100 bytes each give 2 + 2 + 300
    // = 304. Stopping once past the limit spares serialising the rest of an oversized list, and
    // the check after the loop still sees the excess.
    if (bytes > kMaxToolListBytes) break;
    try {
      bytes += to_json(tool).dump().size();
    } catch (const std::exception& e) {
      // Serialising throws on text that is not valid UTF-8. The message is carried out of the
      // handler because co_await is not allowed inside a catch block.
      serialization_error = e.what();
      break;
    }
  }
  if (serialization_error) {
    co_await discard(std::move(client));
    co_return fail(OrvaneError::serialization(*serialization_error));
  }
  if (tools.size() > kMaxDiscoveredTools || bytes > kMaxToolListBytes) {
    co_await discard(std::move(client));
    co_return fail(OrvaneError::validation("MCP tools/list response exceeds discovery safety limits"));
  }
  auto aliases = discovery::validate_mcp_tool_aliases(config.name, tools, config.tool_security_policy);
  if (!aliases) {
    co_await discard(std::move(client));
    co_return fail(aliases.error());
  }
  const std::string tag = discovery::source_tag(config.name);
  // An alias held by this server's own source is no conflict: a replacement removes those tools
  // before it registers the new ones.
  for (const auto& alias : *aliases) {
    auto existing = co_await registry_->get(alias);
    if (existing && *existing && (*existing)->source_tag() != tag) {
      co_await discard(std::move(client));
      co_return fail(OrvaneError::validation("MCP tool alias conflicts with an existing capability: " + alias));
    }
  }
  co_return co_await prepare_discovered_client_activation(std::move(config), std::move(info), std::move(tools),
                                                          std::move(client));
}

// Swaps the registered tools for the new list without touching the live client; installing that
// and storing the new snapshot is left to commit. A failed registration is undone here, so after
// an error the caller has nothing to roll back.
runtime::Task<Result<McpServerActivation>> McpManager::prepare_discovered_client_activation(
    McpServerConfig config, McpServerCapabilities info, std::vector<McpToolInfo> tools,
    std::unique_ptr<McpClient> client) {
  const std::string name = config.name;
  const std::string tag = discovery::source_tag(name);
  std::optional<McpToolRegistrationSnapshot> previous;
  if (auto it = snapshots_.find(name); it != snapshots_.end()) previous = it->second;
  bool has_client;
  {
    auto guard = co_await runtime_->lock.read();
    has_client = runtime_->clients.contains(name);
  }
  // A live client and a snapshot must exist together or not at all. Without a snapshot the former
  // tools could not be registered again after a failure, so the change stops before the registry
  // is altered.
  if (has_client != previous.has_value()) {
    co_await discard(std::move(client));
    co_return fail(OrvaneError::runtime_integrity("MCP server " + name + " has no restorable registration snapshot"));
  }
  // Hiding comes first so that neither the gap between removal and registration nor the
  // uncommitted new tools can be seen.
  if (auto hidden = co_await registry_->hide_source(tag); !hidden) {
    co_await discard(std::move(client));
    co_return fail(hidden.error());
  }
  Result<void> step{};
  if (auto removed = co_await registry_->unregister_by_source(tag); !removed) step = fail(removed.error());
  else step = co_await discovery::register_mcp_tools_with_version(registry_, runtime_, name, tools,
                                                                 config.tool_security_policy, info.version);
  if (step) {
    McpServerActivation activation{name, info, {info, std::move(tools), config.tool_security_policy},
                                   std::move(previous), std::move(client)};
    co_return std::move(activation);
  }

  std::vector<std::string> failures;
  if (auto removed = co_await registry_->unregister_by_source(tag); !removed) {
    failures.push_back("partial tool cleanup failed: " + removed.error().display());
    for (const auto& tool : tools) {
      auto alias = discovery::format_mcp_tool_name(name, tool.name);
      if (auto gone = co_await registry_->unregister(alias); !gone)
        failures.push_back("partial tool cleanup failed for " + alias + ": " + gone.error().display());
    }
  }
  if (!previous) {
    snapshots_.erase(name);
  } else if (auto restored = co_await register_snapshot(name, *previous); !restored) {
    failures.push_back("previous tool restore failed: " + restored.error().display());
  }
  // Needed even when there was nothing to restore, because it ends the hiding begun above.
  if (auto shown = co_await registry_->publish_source(tag); !shown)
    failures.push_back("previous tool publication failed: " + shown.error().display());
  if (auto closed = co_await client->disconnect(); !closed)
    failures.push_back("new MCP client disconnect failed: " + closed.error().display());
  if (failures.empty()) co_return fail(step.error());
  co_return fail(OrvaneError::internal(step.error().display() + "; MCP replacement rollback incomplete: " +
                                       joined(failures)));
}

// The client is installed before publishing, so a tool that becomes visible finds its connection
// in the map. A failure is undone here and the activation is consumed, so the caller must not
// follow it with a rollback.
runtime::Task<Result<void>> McpManager::commit_server_activation(McpServerActivation activation) {
  const std::string& name = activation.server_name;
  const std::string tag = discovery::source_tag(name);
  std::unique_ptr<McpClient> old_client;
  {
    auto guard = co_await runtime_->lock.write();
    // For a first connection the lookup creates an empty slot and the exchange yields null. For a
    // replacement it yields the old client, which is kept connected until publishing has
    // succeeded.
    auto& slot = runtime_->clients[name];
    old_client = std::exchange(slot, std::move(activation.client));
  }
  snapshots_.insert_or_assign(name, activation.snapshot);
  auto published = co_await registry_->publish_source(tag);
  if (published) {
    if (old_client) {
      if (auto closed = co_await old_client->disconnect(); !closed)
        logging::warn(kManagerLogTarget, "新 MCP 连接已激活，但旧连接清理失败",
                      {{"server", name}, {"error", closed.error().display()}});
    }
    co_return Result<void>{};
  }

  std::vector<std::string> failures;
  std::unique_ptr<McpClient> new_client;
  {
    auto guard = co_await runtime_->lock.write();
    // Looked up again because the lock was released while publishing. A replacement gets its old
    // client back; a first connection loses its entry, so no null client is left for a tool call
    // to find.
    auto it = runtime_->clients.find(name);
    if (it != runtime_->clients.end()) {
      new_client = std::move(it->second);
      if (old_client) it->second = std::move(old_client);
      else runtime_->clients.erase(it);
    }
  }
  if (new_client) {
    if (auto closed = co_await new_client->disconnect(); !closed)
      failures.push_back("new MCP client disconnect failed: " + closed.error().display());
  }
  if (auto removed = co_await registry_->unregister_by_source(tag); !removed)
    failures.push_back("new MCP tool cleanup failed: " + removed.error().display());
  if (activation.previous_snapshot) {
    if (auto restored = co_await register_snapshot(name, *activation.previous_snapshot); !restored) {
      failures.push_back("previous MCP tool restore failed: " + restored.error().display());
    } else if (auto shown = co_await registry_->publish_source(tag); !shown) {
      failures.push_back("previous MCP tool publication failed: " + shown.error().display());
    }
    // Stored even when registering the tools failed, so that the old client and its snapshot
    // remain the pair that the next prepare demands.
    snapshots_.insert_or_assign(name, *activation.previous_snapshot);
  } else {
    snapshots_.erase(name);
  }
  if (failures.empty()) co_return fail(published.error());
  co_return fail(OrvaneError::runtime_integrity(published.error().display() +
                                                "; MCP activation rollback incomplete: " + joined(failures)));
}

// Undoes a prepared activation that was not committed. The runtime map and the snapshots need no
// repair, since a successful prepare leaves them alone. Each step runs even if an earlier one
// failed, and the failures are returned together.
runtime::Task<Result<void>> McpManager::rollback_server_activation(McpServerActivation activation) {
  const std::string& name = activation.server_name;
  const std::string tag = discovery::source_tag(name);
  std::vector<std::string> failures;
  if (auto removed = co_await registry_->unregister_by_source(tag); !removed)
    failures.push_back("new tool cleanup failed: " + removed.error().display());
  if (activation.previous_snapshot) {
    if (auto restored = co_await register_snapshot(name, *activation.previous_snapshot); !restored)
      failures.push_back("previous tool restore failed: " + restored.error().display());
  }
  if (auto shown = co_await registry_->publish_source(tag); !shown)
    failures.push_back("previous tool publication failed: " + shown.error().display());
  if (activation.client) {
    if (auto closed = co_await activation.client->disconnect(); !closed)
      failures.push_back("new MCP client disconnect failed: " + closed.error().display());
  }
  if (failures.empty()) co_return Result<void>{};
  co_return fail(OrvaneError::internal("MCP replacement rollback incomplete: " + joined(failures)));
}

runtime::Task<Result<void>> McpManager::disconnect_server(std::string name) {
  std::unique_ptr<McpClient> client;
  {
    auto guard = co_await runtime_->lock.write();
    if (auto it = runtime_->clients.find(name); it != runtime_->clients.end()) {
      client = std::move(it->second);
      runtime_->clients.erase(it);
    }
  }
  // An unknown name counts as success, so callers can ask for a disconnect without checking
  // whether a server is connected.
  if (!client) co_return Result<void>{};
  if (auto closed = co_await client->disconnect(); !closed) co_return fail(closed.error());
  snapshots_.erase(name);
  auto removed = co_await registry_->unregister_by_source(discovery::source_tag(name));
  if (!removed) co_return fail(removed.error());
  co_return Result<void>{};
}

runtime::Task<std::vector<std::string>> McpManager::list_connected() {
  auto guard = co_await runtime_->lock.read();
  std::vector<std::string> names;
  for (const auto& [name, client] : runtime_->clients) names.push_back(name);
  co_return names;
}

runtime::Task<Result<McpToolResult>> McpManager::call_tool(std::string server, std::string tool, Json arguments) {
  co_return co_await call_runtime_tool(runtime_, std::move(server), std::move(tool), std::move(arguments));
}

}  // namespace orvane::mcp

/*
 * Brings the application's services up by walking one fixed table of phases, one after another.
 * Each phase builds on what earlier ones left in a working set of shared pointers or in the shared
 * app state, so moving a table entry can leave a later phase with a null pointer. A phase answers
 * Next or Stop; Stop comes from the fatal faults and ends the walk with false. Failed clean-ups
 * and tool registrations are logged and the walk goes on. With a self-check output set, the
 * process ends midway, before the LLM gateway is built.
 */
#include "startup/startup_task.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "agent_runtime/provider_auth/provider_auth_service.hpp"
#include "agent_runtime/service.hpp"
#include "app/app_state.hpp"
#include "auth/token_refresh.hpp"
#include "bug_report/reporter.hpp"
#include "bug_report/submission.hpp"
#include "chat/claimed_sessions.hpp"
#include "chat/sync/client.hpp"
#include "config/config_service.hpp"
#include "goal/goal_store.hpp"
#include "im_runtime/bridge/agent_bridge.hpp"
#include "im_runtime/manager/manager.hpp"
#include "im_runtime/secret_store.hpp"
#include "llm/client/startup_phase.hpp"
#include "llm/llm_config.hpp"
#include "llm/provider/secret_store.hpp"
#include "llm/provider/service.hpp"
#include "logging/logger.hpp"
#include "mcp/import/service.hpp"
#include "mcp/manager.hpp"
#include "mcp/market/auto_connect.hpp"
#include "mcp/sdk_client/sdk_client.hpp"
#include "mcp/secret_store.hpp"
#include "memory/startup_phase.hpp"
#include "platform/secret_service_store.hpp"
#include "platform/shell.hpp"
#include "project_context/local_projects.hpp"
#include "project_context/project_context_manager.hpp"
#include "project_context/tools.hpp"
#include "startup/fatal.hpp"
#include "startup/self_check.hpp"
#include "startup/trace.hpp"
#include "storage/engine.hpp"
#include "storage/migrations.hpp"
#include "tools/builtins/builtin_tools.hpp"
#include "tools/builtins/goal_tools.hpp"
#include "tools/mcp_install/install_tools.hpp"
#include "tools/registry/startup_phase.hpp"
#include "tools/registry/tool_registry.hpp"
#include "tools/tool_plugins/tool_plugins.hpp"

namespace orvane::startup {

namespace {

constexpr std::string_view kTarget = "orvane::startup";

// The array order is the run order; the case order in run_phase has no effect. The size is kept by
// hand: raising it to 20 without adding an entry would leave a zero-filled element, whose phase is
// StorageInit, and storage would be opened a second time. The two entries without an operation id
// get their trace names from trace_name.
constexpr std::array<PhaseInfo, 19> kPhases{{
    {Phase::StorageInit, "desktop.startup.storage_init"},
    {Phase::ClaimedSessionCleanup, "desktop.startup.claimed_session_cleanup"},
    {Phase::ConfigLoad, "desktop.startup.config_load"},
    {Phase::CapabilityCatalog, "desktop.startup.capability_catalog"},
    {Phase::AgentRuntime, "desktop.startup.agent_runtime"},
    {Phase::ImAgentBridge, "desktop.startup.im_agent_bridge"},
    {Phase::ImRuntime, "desktop.startup.im_runtime"},
    {Phase::RuntimeSelfCheck, "desktop.runtime_self_check"},
    {Phase::LlmGateway, "desktop.startup.llm_gateway"},
    {Phase::MemoryV2, "desktop.startup.memory_v2"},
    {Phase::BuiltinTools, "desktop.startup.builtin_tools"},
    {Phase::McpImportCredentialCleanup, ""},
    {Phase::McpInstallTools, "desktop.startup.mcp_install_tools"},
    {Phase::GoalTools, "desktop.startup.goal_tools"},
    {Phase::ProceduralMemoryTools, "desktop.startup.procedural_memory_tools"},
    {Phase::MemoryTools, "desktop.startup.memory_tools"},
    {Phase::ProjectContextTools, "desktop.startup.project_context_tools"},
    {Phase::ToolPlugins, "desktop.startup.tool_plugins"},
    {Phase::HandOver, ""},
}};

// Next moves on to the following table entry, also after a logged failure; Stop ends the start-up.
enum class Outcome { Next, Stop };

// What the phases build and hand to later phases.
struct WorkingSet {
  // Set by StorageInit and dereferenced without a check from ClaimedSessionCleanup on, which is
  // why a failed open must stop the task.
  std::shared_ptr<storage::StorageEngine> storage;
  std::shared_ptr<config::ConfigService> config;
  std::shared_ptr<llm::provider::LlmProviderService> llm_providers;
  std::shared_ptr<project_context::ProjectContextManager> project_context;
  // Created by CapabilityCatalog, before the tool phases run: the agent runtime and the MCP
  // manager are given this same registry, and later phases add their tools to it.
  std::shared_ptr<tools::registry::ToolRegistry> tools;
  // Empty until ConfigLoad resolves it; LlmGateway dereferences it without a check.
  std::optional<llm::LlmConfig> llm_config;
  std::shared_ptr<llm::client::ProviderGateway> llm_gateway;
  // Built during MemoryV2, first used by the import clean-up and placed in the state only at the
  // hand-over.
  std::shared_ptr<mcp::SharedMcpManager> mcp_manager;
  std::shared_ptr<mcp::secret_store::McpSecretStore> mcp_secrets;
  std::shared_ptr<mcp::import::McpConfigImportService> mcp_import;
  // Filled only when the bridge has started; ImRuntime, the next phase, takes it from here.
  std::shared_ptr<im_runtime::bridge::ImAgentBridgeHandle> im_bridge;
};

// One start-up run. The phases are members so that they share the inputs and the working set; the
// object must stay alive until run has finished, since suspended phases still refer to it.
class StartupTask {
 public:
  explicit StartupTask(StartupInputs inputs) : in_(std::move(inputs)) {}

  // Returns false at the first Stop and starts no later phase. The trace object lives for one loop
  // pass, so it spans the phase including its suspensions.
  runtime::Task<bool> run() {
    for (const auto& info : kPhases) {
      trace::Phase traced(trace_name(info));
      if (co_await run_phase(info) == Outcome::Stop) co_return false;
    }
    co_return true;
  }

 private:
  // GoalTools is traced under its own operation id, HandOver under desktop.startup.hand_over. Any
  // other phase with an empty id falls to the import clean-up name, so a new phase without an id
  // needs its own branch here.
  static std::string_view trace_name(const PhaseInfo& info) {
    if (!info.operation.empty()) return info.operation;
    return info.phase == Phase::HandOver ? "desktop.startup.hand_over" : "desktop.startup.mcp_import_credential_cleanup";
  }

  // Phases that never suspend are plain functions whose result is returned directly; the coroutine
  // ones are awaited, so the next phase cannot begin before the current one has finished.
  runtime::Task<Outcome> run_phase(const PhaseInfo& info) {
    switch (info.phase) {
      case Phase::StorageInit: co_return co_await storage_init(info.operation);
      case Phase::ClaimedSessionCleanup: co_return co_await claimed_session_cleanup(info.operation);
      case Phase::ConfigLoad: co_return co_await config_load(info.operation);
      case Phase::CapabilityCatalog: co_return capability_catalog();
      case Phase::AgentRuntime: co_return agent_runtime(info.operation);
      case Phase::ImAgentBridge: co_return im_agent_bridge(info.operation);
      case Phase::ImRuntime: co_return im_runtime(info.operation);
      case Phase::RuntimeSelfCheck: co_return co_await runtime_self_check();
      case Phase::LlmGateway: co_return llm_gateway();
      case Phase::MemoryV2: co_return memory_v2();
      case Phase::BuiltinTools: co_return co_await builtin_tools(info.operation);
      case Phase::McpImportCredentialCleanup: co_return co_await mcp_import_credential_cleanup();
      case Phase::McpInstallTools: co_return co_await mcp_install_tools(info.operation);
      case Phase::GoalTools: co_return co_await goal_tools(info.operation);
      case Phase::ProjectContextTools: co_return co_await project_context_tools(info.operation);
      case Phase::ProceduralMemoryTools: co_return co_await procedural_memory_tools();
      case Phase::MemoryTools: co_return co_await memory_tools();
      case Phase::ToolPlugins: co_return co_await tool_plugins(info.operation);
      case Phase::HandOver: co_return co_await hand_over();
      default:
        // Phases whose services this build does not have yet.
        logging::debug(kTarget, "启动阶段在此版本中无服务，已跳过", {{"operation", info.operation}});
        co_return Outcome::Next;
    }
  }

  // Shared by the storage, settings, IM bridge and IM manager phases. The handler is given the
  // diagnostic category, not the whole error. Returning Stop keeps later phases from running on
  // what was not built.
  Outcome fatal_storage(std::string_view operation, const OrvaneError& error) {
    fatal::handle_fatal_startup_storage_fault(in_.shell, operation, error.diagnostic_category());
    return Outcome::Stop;
  }

  runtime::Task<Outcome> storage_init(std::string_view operation) {
    auto engine = co_await storage::StorageEngine::init(in_.data_dir);
    // Tested before the general case: a database with a newer schema also arrives as a failed init
    // and would otherwise be handled as a plain storage fault.
    if (!engine && storage::migrations::is_newer_schema(engine.error())) {
      fatal::handle_fatal_startup_newer_database(in_.shell);
      co_return Outcome::Stop;
    }
    if (!engine) co_return fatal_storage(operation, engine.error());
    work_.storage = std::move(*engine);
    co_return Outcome::Next;
  }

  // Answers Next on either result. A failure is a warning, and a count of zero leaves no log line.
  runtime::Task<Outcome> claimed_session_cleanup(std::string_view operation) {
    auto released = co_await chat::cleanup_orphaned_claimed_sessions(*work_.storage);
    if (!released) {
      logging::warn(kTarget, "空 claimed 会话启动清理失败",
                    {{"operation", operation}, {"source_kind", released.error().diagnostic_category()}});
    } else if (*released > 0) {
      logging::info(kTarget, "已清理上一次进程未完成认领的空会话", {{"operation", operation}, {"released", *released}});
    }
    co_return Outcome::Next;
  }

  // The order inside matters: the settings service comes first because the reporter handoff, the
  // token refresh loop, the provider service and ProviderAuthService are all given it. The
  // provider service in turn must exist before ProviderAuthService takes it.
  runtime::Task<Outcome> config_load(std::string_view operation) {
    auto service = co_await config::ConfigService::load(work_.storage->pool(), work_.storage->writer());
    if (!service) co_return fatal_storage(operation, service.error());
    work_.config = std::move(*service);
    in_.state.manage(work_.config);
    // The reporter may be null, and then there is no handoff to set; the refresh loop below is
    // given the pointer as it is.
    if (in_.reporter) in_.reporter->set_auto_report_handoff(bug_report::auto_report_handoff(in_.runtime, work_.config));
    orvane::auth::spawn_refresh_loop(in_.runtime, work_.config, in_.reporter);
    auto secrets = std::make_shared<llm::provider::SystemLlmSecretStore>(std::make_shared<platform::SecretServiceStore>());
    work_.llm_providers = std::make_shared<llm::provider::LlmProviderService>(work_.storage, secrets, work_.config);
    in_.state.manage(work_.llm_providers);
    in_.state.manage(std::make_shared<agent_runtime::provider_auth::ProviderAuthService>(
        in_.runtime, in_.shell, work_.llm_providers, work_.config));
    // Resolved once, from the settings as they stand at this moment, and kept for LlmGateway,
    // which runs several phases later.
    work_.llm_config = llm::LlmConfig::resolve(work_.config->get());
    logging::info(kTarget, "LLM Provider 网关已解析配置");
    co_return Outcome::Next;
  }

  // Must run before AgentRuntime, which is given the registry. The registry enters the state here,
  // while the project context manager stays in the working set until the hand-over.
  Outcome capability_catalog() {
    work_.project_context = std::make_shared<project_context::ProjectContextManager>();
    work_.tools = tools::registry::create_tool_registry();
    in_.state.manage(work_.tools);
    return Outcome::Next;
  }

  // Places the service where ImAgentBridge and the self-check look it up by type. The working set
  // has no member for it, so this phase must precede both.
  Outcome agent_runtime(std::string_view operation) {
    in_.state.manage(agent_runtime::service::AgentRuntimeService::create(
        {in_.runtime, in_.shell}, work_.storage, work_.llm_providers, work_.config, work_.tools));
    logging::info(kTarget, "Agent runtime service 已注入 AppState", {{"operation", operation}});
    return Outcome::Next;
  }

  Outcome im_agent_bridge(std::string_view operation) {
    namespace bridge = im_runtime::bridge;
    auto service = in_.state.get<agent_runtime::service::AgentRuntimeService>();
    auto handle = bridge::start_agent_bridge(
        in_.runtime.executor(), {bridge::service_runtime(std::move(service)), work_.storage, work_.llm_providers,
                                 work_.config, in_.data_dir / "im-runtime" / "data"});
    if (!handle) return fatal_storage(operation, handle.error());
    logging::info(kTarget, "本地 IM ACP bridge 已启动",
                  {{"operation", operation}, {"port", std::uint64_t{(*handle)->port()}}});
    // The IM runtime manager shares the handle, and a copy lives as long as
    // the process: never destroyed nor replaced (a process may start twice,
    // as tests do), since dropping a handle wakes its stop watcher on a
    // runtime that may already be gone.
    static auto* kept = new std::vector<std::shared_ptr<bridge::ImAgentBridgeHandle>>();
    // Both statics are shared by all starts in the process, so the lock guards the push against
    // another start doing the same.
    static std::mutex kept_lock;
    std::lock_guard lock(kept_lock);
    // Copied before the next line moves the pointer out of the result; the other way round
    // ImRuntime would receive null.
    work_.im_bridge = *handle;
    kept->push_back(std::move(*handle));
    return Outcome::Next;
  }

  Outcome im_runtime(std::string_view operation) {
    namespace manager = im_runtime::manager;
    // The runtime and the shell go in as raw pointers, so both must stay valid as long as the
    // manager uses them.
    manager::ManagerServices services;
    services.rt = &in_.runtime;
    services.shell = &in_.shell;
    services.storage = work_.storage;
    services.providers = work_.llm_providers;
    services.bridge = work_.im_bridge;
    services.secrets = std::make_shared<im_runtime::secret_store::ImSecretStore>(
        in_.runtime, std::make_shared<platform::SecretServiceStore>());
    auto created = manager::ImRuntimeManager::create(std::move(services));
    if (!created) return fatal_storage(operation, created.error());
    in_.state.manage(*created);
    // Spawned, not awaited: resuming accounts neither delays nor fails the phase.
    in_.runtime.spawn(resume_im_accounts(*created));
    logging::info(kTarget, "本地 IM Runtime 控制面已注入 AppState", {{"operation", operation}, {"local_only", true}});
    return Outcome::Next;
  }

  // Static, with its own shared pointer to the manager, because it can still be running after the
  // StartupTask is gone; it must not touch members.
  static runtime::Task<void> resume_im_accounts(std::shared_ptr<im_runtime::manager::ImRuntimeManager> manager) {
    auto resumed = co_await manager->resume_connected_accounts();
    if (!resumed)
      logging::warn(kTarget, "已连接社媒账号的本机接收服务恢复失败",
                    {{"operation", "desktop.startup.im_runtime.resume"},
                     {"error_category", resumed.error().diagnostic_category()}});
  }

  // A failure goes to the LLM fault handler, not to fatal_storage, but stops the start-up just the
  // same. On success the gateway is placed in the state and also kept for MemoryV2 and the
  // hand-over.
  Outcome llm_gateway() {
    auto gateway = llm::client::build_llm_gateway(*work_.llm_config, in_.runtime.executor(), work_.storage,
                                                  work_.config, work_.llm_providers);
    if (!gateway) {
      fatal::handle_fatal_startup_llm_fault(in_.shell, gateway.error().diagnostic_category());
      return Outcome::Stop;
    }
    work_.llm_gateway = std::move(*gateway);
    llm::client::place_llm_gateway(in_.state, work_.llm_gateway);
    return Outcome::Next;
  }

  // Needs the gateway from the phase before. It also builds the MCP manager and its secret store,
  // so dropping or moving this phase could leave the import clean-up with null pointers.
  Outcome memory_v2() {
    memory::place_memory_core(in_.state, *work_.storage, work_.llm_gateway);
    prepare_mcp_manager();
    return Outcome::Next;
  }

  // Runs after MemoryV2 has placed the memory core. The outcome of the registration is not
  // examined here, so the phase answers Next regardless.
  runtime::Task<Outcome> procedural_memory_tools() {
    auto registering =
        memory::register_procedural_memory_tools(in_.shell, in_.state, *work_.storage, *work_.config, work_.tools);
    co_await std::move(registering);
    co_return Outcome::Next;
  }

  runtime::Task<Outcome> memory_tools() {
    auto registering = memory::register_memory_tools_phase(in_.state, work_.tools);
    co_await std::move(registering);
    co_return Outcome::Next;
  }

  // Built right after the memory phase, handed over later.
  void prepare_mcp_manager() {
    mcp::sdk_client::SdkClientOptions options;
    options.resolver.blocking = in_.runtime.blocking().get_executor();
    // The manager is given the tool registry, so this must come after CapabilityCatalog.
    work_.mcp_manager = std::make_shared<mcp::SharedMcpManager>(
        mcp::McpManager(work_.tools, mcp::sdk_client::sdk_client_factory(std::move(options))));
    work_.mcp_secrets =
        std::make_shared<mcp::secret_store::SystemMcpSecretStore>(std::make_shared<platform::SecretServiceStore>());
  }

  // The search reads the settings service at every call, so a later sign-in counts.
  runtime::Task<Outcome> builtin_tools(std::string_view operation) {
    auto search =
        tools::builtins::InternetSearchConfig::from_settings(work_.config->get()).with_config_service(work_.config);
    auto registering = tools::builtins::register_builtin_tools_with_search_config(*work_.tools, std::move(search));
    // On failure the phase ends here, without a count, and start-up goes on.
    if (auto registered = co_await std::move(registering); !registered) {
      log_builtin_tools_failed(operation);
      co_return Outcome::Next;
    }
    auto listing = work_.tools->list();
    auto listed = co_await std::move(listing);
    // The count covers the whole registry at this point, not just the tools named in the message.
    // A failed listing is logged as 0, so 0 does not prove that the registry is empty.
    log_builtin_tools(listed ? listed->size() : 0);
    co_return Outcome::Next;
  }

  static void log_builtin_tools(std::size_t tool_count) {
    logging::info(kTarget, "内置工具已注册（list_nodes + create_rule + internet_search）",
                  {{"tool_count", static_cast<std::uint64_t>(tool_count)}});
  }

  static void log_builtin_tools_failed(std::string_view operation) {
    logging::error(kTarget, "内置工具注册失败——chat 的 tool calling 将禁用",
                   {{"operation", operation}, {"source_kind", "toolRegistration"}});
  }

  runtime::Task<Outcome> goal_tools(std::string_view operation) {
    goal::GoalStore store(work_.storage->pool(), work_.storage->writer());
    auto registering = tools::builtins::register_goal_tools(*work_.tools, std::move(store));
    log_goal_tools(co_await std::move(registering), operation);
    co_return Outcome::Next;
  }

  static void log_goal_tools(const Result<void>& registered, std::string_view operation) {
    if (registered) {
      logging::info(kTarget, "Goal 工具已注册（goal_update_progress + goal_complete + goal_block）");
    } else {
      logging::warn(kTarget, "Goal 工具注册失败——/goal 仍可创建目标，但 agent 无法自动更新状态",
                    {{"operation", operation}, {"source_kind", "toolRegistration"}});
    }
  }

  // The import service exists before anyone can use it, and without what an
  // interrupted import left behind.
  runtime::Task<Outcome> mcp_import_credential_cleanup() {
    // Takes the manager and the secret store that MemoryV2 built; the next phase passes this
    // service to the install tools.
    work_.mcp_import = std::make_shared<mcp::import::McpConfigImportService>(
        work_.storage, work_.mcp_manager, work_.mcp_secrets, in_.runtime.blocking().get_executor());
    // Awaited before the service enters the state, so that no command can find it there and begin
    // an import while the leftovers are being removed.
    auto cleaning = work_.mcp_import->cleanup_orphaned_credentials();
    log_credential_cleanup(co_await std::move(cleaning));
    in_.state.manage(work_.mcp_import);
    co_return Outcome::Next;
  }

  // Logged outside the coroutines: g++ 12 mishandles braced lists of temporaries there.
  static void log_credential_cleanup(const mcp::import::Checked<std::uint64_t>& removed) {
    // A failed clean-up is a warning and does not hold the service back; zero removals are not
    // logged.
    if (!removed) {
      const auto& failure = removed.error();
      logging::warn(kTarget, "MCP 临时凭证清理未完成",
                    {{"code", contracts::desktop_fault::as_str(failure.code)},
                     {"stage", failure.stage},
                     {"kind", failure.kind},
                     {"incident_id", failure.incident_id}});
    } else if (*removed > 0) {
      logging::info(kTarget, "已清理崩溃遗留的 MCP 临时凭证", {{"removed_count", *removed}});
    }
  }

  runtime::Task<Outcome> mcp_install_tools(std::string_view operation) {
    auto registering = tools::mcp_install::register_mcp_install_tools(*work_.tools, work_.mcp_import);
    log_install_tools(co_await std::move(registering), operation);
    co_return Outcome::Next;
  }

  static void log_install_tools(const Result<void>& registered, std::string_view operation) {
    if (registered) {
      logging::info(kTarget, "标准 MCP 安装工具已注册（install_catalog + install_config）");
    } else {
      logging::error(kTarget, "标准 MCP 安装工具注册失败",
                     {{"operation", operation}, {"error_category", registered.error().diagnostic_category()}});
    }
  }

  runtime::Task<Outcome> project_context_tools(std::string_view operation) {
    // The path gate lives in memory: the stored projects enter it now, so that
    // a tool call or a conversion needs no listing by the page first.
    auto known = co_await project_context::list_local_projects(*work_.project_context, *work_.storage,
                                                               chat::sync::current_owner_user_id(*work_.config));
    // A failure here does not skip the registration below: the tools are still offered, but stored
    // projects may be missing from the path gate.
    if (!known) {
      logging::warn(kTarget, "已保存的本地项目未能载入路径许可",
                    {{"operation", operation}, {"source_kind", known.error().diagnostic_category()}});
    }
    auto registered = co_await project_context::register_project_context_tools(*work_.tools, work_.project_context);
    if (registered) {
      logging::info(kTarget, "本地项目理解工具已注册");
    } else {
      logging::warn(kTarget, "本地项目理解工具注册失败——chat 将继续可用",
                    {{"operation", operation}, {"source_kind", "toolRegistration"}});
    }
    co_return Outcome::Next;
  }

  runtime::Task<Outcome> tool_plugins(std::string_view operation) {
    auto registering = tools::tool_plugins::register_tool_plugin_tools(in_.shell, *work_.tools, work_.storage,
                                                                       work_.project_context);
    // Only the truth value of the result is used, so the warning tells that the registration
    // failed, not why.
    if (co_await std::move(registering)) {
      logging::info(kTarget, "工具插件能力已注册（doc-ai + artifact store）");
    } else {
      logging::warn(kTarget, "工具插件能力注册失败——本机文档工具将不可用",
                    {{"operation", operation}, {"source_kind", "toolRegistration"}});
    }
    co_return Outcome::Next;
  }

  runtime::Task<Outcome> runtime_self_check() {
    // Without an output path this phase does nothing and an ordinary start continues.
    if (!in_.self_check_output) co_return Outcome::Next;
    // The check needs the agent runtime service, which is in the state by now. The LLM gateway,
    // memory and tool phases have not run and will not run in this process.
    int status = co_await self_check::run_runtime_self_check(in_.state, *in_.self_check_output);
    // The check ends the process at once: no later phase, no exit-time shutdown.
    std::fflush(nullptr);
    // _Exit runs no destructors or atexit handlers and need not flush stdio, so the flush above is
    // what saves buffered output.
    std::_Exit(status);
  }

  runtime::Task<Outcome> hand_over() {
    // The snapshots are restored once this start's tools are registered, so
    // only what changed is written, in one transaction.
    co_await tools::registry::restore_capability_catalog(work_.tools, work_.storage);
    // Reached only after the catalogue restore has finished, so the remaining services do not
    // become visible before it.
    hand_over_services();
    co_return Outcome::Next;
  }

  // The project context, MCP manager, secret store and storage engine enter the state only here,
  // although earlier phases already used them. Code that looks them up in the state during an
  // earlier phase finds nothing.
  void hand_over_services() {
    in_.state.manage(work_.project_context);
    // The interface type is named explicitly, so a lookup asks for McpSecretStore and not for the
    // concrete store.
    in_.state.manage<mcp::secret_store::McpSecretStore>(work_.mcp_secrets);
    in_.state.manage(work_.mcp_manager);
    logging::info(kTarget, "MCP Manager 已注入 AppState");
    // Runs on its own; start-up never waits for it.
    in_.runtime.spawn(mcp::market::auto_connect_at_startup(in_.runtime, in_.shell, work_.storage,
                                                           work_.mcp_secrets, work_.mcp_manager));
    if (work_.llm_gateway) llm::client::place_ai_node_assistant(in_.state, work_.llm_gateway);
    // The storage engine is opened first but handed over last.
    in_.state.manage(work_.storage);
    logging::info(kTarget, "StorageEngine + ConfigService 已注入 AppState");
  }

  StartupInputs in_;
  // Dropped when the task ends, on Stop as well; a service lives on only through the shared
  // pointers that the state, other services or spawned tasks still hold.
  WorkingSet work_;
};

}  // namespace

// The span views a constant with static lifetime, so callers may keep it.
std::span<const PhaseInfo> phases() { return kPhases; }

// The inputs are taken by value and the task object sits in this coroutine's frame, so both
// outlast each suspension. The shell, state and runtime inside are references and must outlive the
// task.
runtime::Task<bool> run_startup_task(StartupInputs inputs) {
  StartupTask task(std::move(inputs));
  co_return co_await task.run();
}

}  // namespace orvane::startup

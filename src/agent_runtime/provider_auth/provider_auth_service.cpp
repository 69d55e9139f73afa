/*
 * Runs provider sign-in, sign-out, status checks and the catalog by launching a Node helper for
 * each operation and exchanging JSON lines with it. Every run starts its own control server, whose
 * endpoint and token reach the helper through its environment, and then reads frames until a
 * result, an error or the time limit. Prompts leave as shell events and wait in pending_prompts_
 * until respond writes the answer to that helper's stdin. Operations on one account take turns on
 * its AccountLane, and a new sign-in or sign-out first kills the helper of a sign-in still
 * running.
 */
#include "agent_runtime/provider_auth/provider_auth_service.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>

#include "agent_runtime/adapters/provider_credential_control.hpp"
#include "agent_runtime/control_server.hpp"
#include "agent_runtime/migration/bridge_process.hpp"
#include "llm/provider/account_test.hpp"
#include "llm/provider/agent_credentials.hpp"
#include "llm/provider/service.hpp"
#include "platform/paths.hpp"
#include "platform/shell.hpp"
#include "platform_node_runtime/preparation.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/child_process.hpp"
#include "runtime/timer.hpp"
#include "util/file_read.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace orvane::agent_runtime::provider_auth {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
namespace cs = control_server;

// Shared by a run and its pending prompts. The mutex keeps the opening request and later answers
// from mixing on stdin, and the shared child keeps the process object alive for an answer that is
// still being written.
struct HelperInput {
  runtime::AsyncMutex mutex;
  std::shared_ptr<runtime::Child> child;
};

struct ProviderAuthService::Run {
  // Marks the run's prompts in pending_prompts_, so that purge_prompts can remove exactly those
  // when the run ends.
  std::string execution_id;
  std::shared_ptr<runtime::Child> child;
  std::shared_ptr<HelperInput> input;
};

// The order of one account's operations. Each sign-in and sign-out takes a
// new ticket; a sign-in whose ticket is no longer the newest is superseded.
struct ProviderAuthService::AccountLane {
  // Held by a coroutine for a whole operation, waits included, unlike the plain mutex below.
  runtime::AsyncMutex order;
  std::mutex mutex;  // guards what follows; never held across a wait
  std::uint64_t newest = 0;
  std::shared_ptr<runtime::Child> sign_in_helper;  // the newest ticket's, while it runs

  // Kills and counts up under one lock, so adopt sees either the state before both or after both.
  // The first call returns 1. If a second call returns 2, the holder of ticket 1 finds itself
  // outdated at its next current, adopt or finish.
  std::uint64_t supersede() {
    std::lock_guard lock(mutex);
    if (sign_in_helper) sign_in_helper->kill();
    sign_in_helper.reset();
    return ++newest;
  }
  // Covers a supersede that arrives between the current check and the spawn. It found no helper to
  // kill then, so the late helper is killed here instead of being stored.
  void adopt(std::uint64_t ticket, const std::shared_ptr<runtime::Child>& helper) {
    std::lock_guard lock(mutex);
    if (ticket == newest)
      sign_in_helper = helper;
    else
      helper->kill();
  }
  // The answer can be outdated as soon as the lock is released, which is why adopt and finish
  // compare the ticket again.
  bool current(std::uint64_t ticket) {
    std::lock_guard lock(mutex);
    return ticket == newest;
  }
  // False when the ticket was superseded; otherwise its helper is let go.
  bool finish(std::uint64_t ticket) {
    // Comparing and letting go happen under one lock. After true, a later supersede can no longer
    // kill this helper, and the later operation waits on order until the status is recorded.
    std::lock_guard lock(mutex);
    if (ticket != newest) return false;
    sign_in_helper.reset();
    return true;
  }
};

// Goes to run_helper by pointer. The other operations pass null there, so their helpers are not
// adopted and a supersede does not kill them.
struct ProviderAuthService::SignInClaim {
  std::shared_ptr<AccountLane> lane;
  std::uint64_t ticket = 0;
};

namespace {

constexpr std::string_view kTarget = "orvane::agent_runtime::provider_auth";
// Bounds the conversation with the helper, including the time a user takes to answer prompts.
// Starting the control server and preparing Node come before it and are not counted.
constexpr auto kRunLimit = std::chrono::seconds(600);
// 2 * 1024 * 1024 is 2,097,152 bytes. The value is both the control server's limit and the limit
// for one stdout line of the helper.
constexpr std::size_t kMaxFrameBytes = 2 * 1024 * 1024;
constexpr std::string_view kHelperScript = "provider-auth.mjs";
constexpr std::string_view kManifest = "runtime-manifest.json";
// The helper starts from a cleared environment, so a variable of this process that is not listed
// here does not get through by inheritance.
constexpr std::string_view kInheritedNames[] = {"PATH", "LANG",        "LC_ALL", "TMPDIR",     "TEMP",   "TMP",
                                                "HOME", "USERPROFILE", "SHELL",  "SYSTEMROOT", "WINDIR", "PATHEXT"};

// Gives nullopt for a non-object, a missing key and a non-string alike, so callers can pass
// unchecked JSON. An empty optional compares unequal to every string, which lets them test a type
// directly.
std::optional<std::string> text_member(const json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

ordered_json request_base(std::string id, const std::string& execution_id, std::string method) {
  // ordered_json keeps insertion order, so these common keys come first in the event and the
  // callers' additions follow.
  ordered_json event;
  event["version"] = "agent.extension_ui.v1";
  event["type"] = "extension_ui_request";
  event["id"] = std::move(id);
  event["executionId"] = execution_id;
  event["sessionId"] = kSessionId;
  event["extensionId"] = kExtensionId;
  event["method"] = std::move(method);
  return event;
}

// An auth_url event prefers its instructions to its url. A device_code event with userCode "AB-12"
// gives "AB-12". A null event has no type and ends at the last default.
std::string notify_message(const json& event) {
  auto type = text_member(event, "type");
  if (type == "auth_url") {
    if (auto text = text_member(event, "instructions")) return *text;
    if (auto text = text_member(event, "url")) return *text;
    return "Open the provider sign-in page";
  }
  if (type == "device_code") return text_member(event, "userCode").value_or("Provider device authorization is ready");
  return text_member(event, "message").value_or("Provider authentication updated");
}

// Reads the helper's status and records it as the account's test result. A
// failed answer marks the account failed with `failure_code` (a failure of
// that mark ignored) and is the answer.
runtime::Task<Result<product::ProviderAuthStatus>> record_status(llm::provider::LlmProviderService& providers,
                                                                 std::string account_id, Result<json> value,
                                                                 std::string failure_code) {
  if (!value) {
    (void)co_await llm::provider::mark_test_result(providers, account_id, false, std::move(failure_code));
    co_return fail(std::move(value.error()));
  }
  // An answer that cannot be read as a status returns here, before anything is recorded for the
  // account.
  auto status = ProviderAuthService::status_from_value(account_id, *value);
  if (!status) co_return fail(std::move(status.error()));
  std::optional<std::string> code;
  // An unauthenticated account is still a successful answer: the test result is marked failed with
  // this code, while the caller receives the status and not an error.
  if (!status->authenticated) code = "credential_missing";
  auto marked = co_await llm::provider::mark_test_result(providers, std::move(account_id), status->authenticated,
                                                         std::move(code));
  // Here a failed mark becomes the answer, since returning the status would hide that it was not
  // recorded.
  if (!marked) co_return fail(std::move(marked.error()));
  co_return status;
}

// The indent of -1 keeps the output on one line, which the helper protocol needs because a newline
// ends each message. The replace handler substitutes invalid UTF-8 where dump would otherwise
// throw.
std::string compact(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

OrvaneError superseded() { return OrvaneError::other("provider sign-in was replaced by a later sign-in or sign-out"); }

// The account's turn; a wait behind an earlier operation is logged, as it may
// last as long as that operation's helper.
runtime::Task<runtime::AsyncMutex::Guard> turn(runtime::AsyncMutex& order, const std::string& account_id,
                                               std::string_view operation) {
  // Decides only about the log line; the lock below does the ordering. The caller has to keep the
  // returned guard in a variable for as long as its turn lasts.
  if (!order.is_free())
    logging::debug(kTarget, "Provider 认证操作等待同一账号的前一操作",
                   {{"account_id", account_id}, {"operation", operation}});
  co_return co_await order.lock();
}

}  // namespace

// --- AuthOnlyTools -------------------------------------------------------------

runtime::Task<Result<std::vector<cs::HostToolDescriptor>>> AuthOnlyTools::list() {
  // The control server needs a tool host, but the helper gets no tools: the list is empty, a call
  // is refused, and a cancel finds nothing to stop.
  co_return std::vector<cs::HostToolDescriptor>{};
}

runtime::Task<Result<cs::Json>> AuthOnlyTools::call(std::string, std::string, cs::Json, bool) {
  co_return fail(OrvaneError::security_violation("provider auth helper cannot call Agent tools"));
}

runtime::Task<Result<bool>> AuthOnlyTools::cancel(std::string) { co_return false; }

// --- service -------------------------------------------------------------------

ProviderAuthService::ProviderAuthService(runtime::Runtime& rt, platform::Shell& shell,
                                         std::shared_ptr<llm::provider::LlmProviderService> providers,
                                         std::shared_ptr<config::ConfigService> config)
    : rt_(rt), shell_(shell), providers_(std::move(providers)), config_(std::move(config)) {}

std::vector<std::pair<std::string, std::string>> ProviderAuthService::safe_inherited_environment() {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto name : kInheritedNames) {
    std::string key(name);
    const char* value = std::getenv(key.c_str());
    // Unset variables and values that are not valid UTF-8 are left out rather than passed on
    // empty.
    if (value && util::is_valid_utf8(value)) pairs.emplace_back(std::move(key), value);
  }
  return pairs;
}

Result<fs::path> ProviderAuthService::runtime_resource_root() const {
  auto resources = platform::paths::resource_dir();
  if (!resources) return fail(OrvaneError::config("agent resource directory is unavailable"));
  // With resources at /app, this tries /app/agent-runtime and then /app/resources/agent-runtime. A
  // directory counts only if it holds both the script and the manifest.
  for (const auto& root : {*resources / "agent-runtime", *resources / "resources" / "agent-runtime"}) {
    if (util::is_regular_file(root / kHelperScript) && util::is_regular_file(root / kManifest)) return root;
  }
  return fail(OrvaneError::runtime_unavailable("bundled provider auth helper is unavailable"));
}

runtime::Task<Result<platform_node_runtime::PreparedPlatformNodeRuntime>> ProviderAuthService::node_runtime() {
  {
    // The lock ends with this block because a std::mutex must not be held across co_await: the
    // coroutine may resume on another thread. Two first callers can therefore both go on to obtain
    // a runtime, and the later one's copy stays cached.
    std::lock_guard lock(node_runtime_mutex_);
    if (node_runtime_) co_return *node_runtime_;
  }
  std::optional<platform_node_runtime::PreparedPlatformNodeRuntime> obtained;
  // A failed reuse and an empty one are treated alike: both fall through to a full preparation.
  if (auto reused = co_await platform_node_runtime::reuse_platform_node_runtime(rt_, shell_); reused && *reused)
    obtained = std::move(**reused);
  if (!obtained) {
    auto prepared = co_await platform_node_runtime::prepare_platform_node_runtime(rt_, shell_);
    if (!prepared) co_return fail(OrvaneError::runtime_unavailable("managed Platform Node runtime is unavailable"));
    obtained = std::move(*prepared);
  }
  std::lock_guard lock(node_runtime_mutex_);
  node_runtime_ = *obtained;
  co_return std::move(*obtained);
}

runtime::Task<Result<std::vector<product::ProviderAuthCatalogItem>>> ProviderAuthService::catalog() {
  // Without an account the helper gets a null provider, an empty account map and no credential
  // routes. No lane is taken either, so a catalog run can overlap an account's sign-in.
  auto value = co_await run("catalog", std::nullopt);
  if (!value) co_return fail(std::move(value.error()));
  co_return product::read_provider_auth_catalog(*value);
}

runtime::Task<Result<json>> ProviderAuthService::run(std::string operation, std::optional<std::string> account_id) {
  co_return co_await run_with_auth_type(std::move(operation), std::move(account_id), std::nullopt);
}

Result<product::ProviderAuthStatus> ProviderAuthService::status_from_value(std::string account_id, const json& value) {
  auto status = product::read_provider_auth_status(value);
  if (!status) return fail(std::move(status.error()));
  // The id comes from the caller and replaces whatever the reader left there.
  status->account_id = std::move(account_id);
  return status;
}

// GCC 12 misreports the sized delete of Asio's coroutine frames here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
runtime::Task<Result<json>> ProviderAuthService::run_with_auth_type(std::string operation,
                                                                    std::optional<std::string> account_id,
                                                                    std::optional<std::string> auth_type) {
  co_return co_await run_helper(std::move(operation), std::move(account_id), std::move(auth_type), nullptr);
}

runtime::Task<Result<json>> ProviderAuthService::run_helper(std::string operation,
                                                            std::optional<std::string> account_id,
                                                            std::optional<std::string> auth_type,
                                                            const SignInClaim* claim) {
  json provider = nullptr;
  json account_map = json::object();
  std::set<cs::CredentialRoute> routes;
  // For account "a1" whose canonical provider is "p", the provider is "p", the map {"p":"a1"} and
  // the routes hold that single pair. The credential control below is thus given one account's
  // route at most.
  if (account_id) {
    auto account = co_await providers_->get_account(*account_id);
    if (!account) co_return fail(std::move(account.error()));
    auto pi_provider = llm::provider::canonical_pi_provider_id(account->provider_id);
    provider = pi_provider;
    account_map[pi_provider] = *account_id;
    routes.insert({pi_provider, *account_id});
  }

  cs::ControlServerConfig config{cs::ControlEndpoint::random_for_sidecar(), cs::generate_capability_token(),
                                 kMaxFrameBytes};
  // Endpoint and token are copied out first, because config is moved into the server at its start.
  std::string endpoint = config.endpoint.uri();
  std::string token = config.capability_token;
  cs::ControlServerDependencies dependencies{
      std::make_shared<AuthOnlyTools>(),
      std::make_shared<adapters::ProviderCredentialControl>(providers_, config_, std::string(), std::move(routes)),
      nullptr};
  // Must be up before the spawn, as the helper receives this endpoint in its environment.
  auto server = co_await cs::ControlServer::start(std::move(config), std::move(dependencies));
  if (!server) co_return fail(std::move(server.error()));

  auto node = co_await node_runtime();
  if (!node) co_return fail(std::move(node.error()));
  auto root = runtime_resource_root();
  if (!root) co_return fail(std::move(root.error()));
  auto run = std::make_shared<Run>();
  run->execution_id = util::new_uuid_v4();

  std::string map_text;
  try {
    // dump throws on text that is not valid UTF-8; the catch turns that into an ordinary error
    // result.
    map_text = account_map.dump();
  } catch (const json::exception& e) {
    co_return fail(OrvaneError::serialization(e.what()));
  }

  runtime::ChildSpec spec;
  spec.program = node->node_executable.string();
  spec.args = {(*root / kHelperScript).string()};
  spec.cwd = *root;
  spec.clear_env = true;
  // Later assignments win: the Node runtime's entries replace inherited ones of the same name, and
  // the ORVANE entries replace both.
  for (auto& [name, value] : safe_inherited_environment()) spec.env.insert_or_assign(name, value);
  for (const auto& [name, value] : node->environment) spec.env.insert_or_assign(name, value);
  spec.env["ORVANE_AGENT_CONTROL_ENDPOINT"] = endpoint;
  spec.env["ORVANE_AGENT_CONTROL_TOKEN"] = token;
  spec.env["ORVANE_PROVIDER_ACCOUNT_MAP"] = std::move(map_text);
  spec.stdin_mode = runtime::Stdio::Pipe;
  spec.stdout_mode = runtime::Stdio::Pipe;
  // The helper's stderr is discarded, so a failure is described to the user only if it arrives as
  // an error frame.
  spec.stderr_mode = runtime::Stdio::Null;
  // The early returns between the spawn and the conversation do not kill the helper themselves and
  // rely on this.
  spec.kill_on_drop = true;
  auto child = runtime::Child::spawn(co_await runtime::asio::this_coro::executor, spec);
  if (!child) {
    const auto& error = child.error();
    std::string text = error.kind() == OrvaneError::Kind::Io ? error.io_code().message() : error.detail();
    co_return fail(OrvaneError::runtime_unavailable("failed to launch Pi provider auth helper: " + text));
  }
  run->child = std::make_shared<runtime::Child>(std::move(*child));
  // Done right after the spawn, before the next wait, so that a supersede can reach the helper. If
  // the ticket is already outdated the helper is killed here, and run_login later reports the
  // sign-in as replaced.
  if (claim) claim->lane->adopt(claim->ticket, run->child);
  if (!run->child->stdin_pipe()) co_return fail(OrvaneError::runtime_unavailable("provider auth stdin is unavailable"));
  if (!run->child->stdout_pipe())
    co_return fail(OrvaneError::runtime_unavailable("provider auth stdout is unavailable"));
  run->input = std::make_shared<HelperInput>();
  run->input->child = run->child;

  ordered_json request;
  request["action"] = operation;
  request["authType"] = auth_type ? json(*auth_type) : json(nullptr);
  request["provider"] = provider;
  {
    // The guard has to be released before the conversation starts. Otherwise respond would wait on
    // this mutex until its own time limit and no prompt could be answered.
    auto guard = co_await run->input->mutex.lock();
    auto written = co_await run->child->write_stdin(compact(request) + "\n");
    if (!written) co_return fail(std::move(written.error()));
  }

  // Two layers come back: an empty outer value means the limit passed, and the inner result is the
  // answer of converse.
  auto outcome = co_await runtime::with_timeout(converse(run), kRunLimit);
  // Prompts go first, so that a late answer is told its request is no longer pending instead of
  // being written to a helper that is being killed.
  purge_prompts(run->execution_id);
  // Runs after success as well, since the helper is not expected to exit by itself. The wait then
  // collects the process before the server it talks to is shut down.
  run->child->kill();
  (void)co_await run->child->wait();
  (void)co_await server->shutdown();
  // Checked after the cleanup, so that a timed-out run gives up its prompts, process and server
  // too.
  if (!outcome) co_return fail(OrvaneError::timeout("Pi provider authentication timed out"));
  co_return std::move(*outcome);
}
#pragma GCC diagnostic pop

runtime::Task<Result<json>> ProviderAuthService::converse(std::shared_ptr<Run> run) {
  // A prompt does not pause the loop. Reading goes on while the answer travels through respond,
  // and the helper's next frame shows what became of it.
  while (true) {
    auto line = co_await run->child->read_line(runtime::OutputStream::Stdout, kMaxFrameBytes);
    if (!line) co_return fail(std::move(line.error()));
    // A good read without a line is the end of stdout: the helper has gone before sending a result
    // or error frame.
    if (!*line) co_return fail(OrvaneError::runtime_unavailable("provider auth helper exited without a result"));
    // With exceptions turned off, bad JSON comes back as a discarded value. Valid JSON that is not
    // an object has no type and ends as an unknown frame.
    auto frame = json::parse(**line, nullptr, false);
    if (frame.is_discarded())
      co_return fail(OrvaneError::runtime_unavailable("provider auth helper returned invalid JSON"));
    auto type = text_member(frame, "type");
    if (type == "prompt") {
      if (auto handled = handle_prompt(*run, frame); !handled) co_return fail(std::move(handled.error()));
    } else if (type == "notify") {
      emit_notification(*run, frame);
    } else if (type == "result") {
      auto result = frame.find("result");
      // Only a missing member is refused; a result that is JSON null is passed on to the caller.
      if (result == frame.end())
        co_return fail(OrvaneError::runtime_unavailable("provider auth helper returned no result"));
      co_return std::move(*result);
    } else if (type == "error") {
      co_return fail(OrvaneError::runtime_unavailable(
          text_member(frame, "message").value_or("Pi provider authentication failed")));
    } else {
      co_return fail(OrvaneError::runtime_unavailable("provider auth helper returned an unknown frame"));
    }
  }
}

Result<void> ProviderAuthService::handle_prompt(const Run& run, const json& frame) {
  auto id = text_member(frame, "id");
  if (!id) return fail(OrvaneError::runtime_unavailable("provider auth prompt has no id"));
  auto member = frame.find("prompt");
  if (member == frame.end()) return fail(OrvaneError::runtime_unavailable("provider auth prompt is missing"));
  const json& prompt = *member;
  auto type = text_member(prompt, "type");
  // Any type other than "select" becomes an input request that keeps its own type: "password"
  // gives method "input" with inputType "password", and a missing type gives "text".
  bool select = type == "select";

  auto event = request_base(*id, run.execution_id, select ? "select" : "input");
  event["title"] = text_member(prompt, "message").value_or("Provider authentication");
  event["inputType"] = type.value_or("text");
  // The contains test is required: operator[] on a const JSON object is undefined for a missing
  // key.
  if (prompt.is_object() && prompt.contains("placeholder")) event["placeholder"] = prompt["placeholder"];
  if (select) {
    json options = json::array();
    json details = json::array();
    if (prompt.is_object() && prompt.contains("options")) details = prompt["options"];
    // Options [{"id":"a"},{"label":"B"}] give options ["a"], while optionDetails keeps both
    // entries. Details that are not an array are forwarded as they are, with an empty options
    // list.
    if (details.is_array())
      for (const auto& option : details)
        if (option.is_object() && option.contains("id")) options.push_back(option["id"]);
    event["options"] = std::move(options);
    event["optionDetails"] = std::move(details);
  }
  {
    // Registered before the event goes out, so that a quick answer already finds its prompt. A
    // repeated id replaces the older entry and starts with a fresh submitting flag.
    std::lock_guard lock(prompts_mutex_);
    pending_prompts_.insert_or_assign(
        *id, PendingAuthPrompt{run.execution_id, run.input, std::make_shared<std::atomic<bool>>(false)});
  }
  shell_.emit(kRequestEvent, event);
  return {};
}

void ProviderAuthService::emit_notification(const Run& run, const json& frame) {
  json auth_event = frame.contains("event") ? frame["event"] : json(nullptr);
  // A notification expects no answer, so it gets a random id and no entry in pending_prompts_.
  auto event = request_base("provider-auth-notify:" + util::new_uuid_v4(), run.execution_id, "notify");
  // Has to read auth_event before it is moved into the event below.
  event["message"] = notify_message(auth_event);
  event["notifyType"] = "info";
  event["authEvent"] = std::move(auth_event);
  shell_.emit(kRequestEvent, event);
}

void ProviderAuthService::purge_prompts(const std::string& execution_id) {
  std::lock_guard lock(prompts_mutex_);
  // The map is keyed by prompt id, so a run's entries are found by scanning for its execution id.
  std::erase_if(pending_prompts_, [&](const auto& entry) { return entry.second.execution_id == execution_id; });
}

Result<ordered_json> ProviderAuthService::prompt_response_message(const product::ExtensionUiResponse& response) {
  ordered_json line;
  // Cancellation wins even when a value came with it, and the line then carries no value at all.
  if (response.cancelled == true) {
    line["cancelled"] = true;
    line["id"] = response.id;
    line["type"] = "prompt_response";
    return line;
  }
  if (!response.value && !response.confirmed)
    return fail(OrvaneError::invalid_input("provider auth response has no value"));
  line["id"] = response.id;
  line["type"] = "prompt_response";
  // The helper receives text in either case: confirmed false becomes the string "false", and a
  // value given beside confirmed takes precedence.
  line["value"] = response.value ? *response.value : std::string(*response.confirmed ? "true" : "false");
  return line;
}

runtime::Task<Result<void>> ProviderAuthService::respond(product::ExtensionUiResponse response) {
  // Built before the lookup, so a response without a usable value leaves the prompt pending and
  // unclaimed.
  auto message = prompt_response_message(response);
  if (!message) co_return fail(std::move(message.error()));
  std::optional<PendingAuthPrompt> pending;
  {
    std::lock_guard lock(prompts_mutex_);
    // The entry is copied because the write below waits and the lock cannot be held over it. The
    // copy shares the submitting flag and the stdin handle with the entry still in the map.
    if (auto it = pending_prompts_.find(response.id); it != pending_prompts_.end()) pending = it->second;
  }
  if (!pending) co_return fail(OrvaneError::invalid_input("provider auth UI request is no longer pending"));
  // The exchange claims the prompt in one step: of two simultaneous responses, the first reads
  // false and goes on, the second reads true and is refused.
  if (pending->submitting->exchange(true))
    co_return fail(OrvaneError::invalid_input("provider auth UI response is already being submitted"));

  // Takes its arguments by value and captures nothing. Parameters are copied into the coroutine
  // frame, whereas captures would live in the lambda object.
  auto write = [](std::shared_ptr<HelperInput> input, std::string line) -> runtime::Task<Result<void>> {
    auto guard = co_await input->mutex.lock();
    co_return co_await input->child->write_stdin(std::move(line));
  };
  // The limit covers the wait for the stdin mutex as well as the write.
  auto written = co_await runtime::with_timeout(write(pending->stdin_pipe, compact(*message) + "\n"), limits_.answer);
  if (!written || !*written) {
    // Gives the claim back, so that the user can submit again while the prompt is still pending.
    pending->submitting->store(false);
    if (!written) co_return fail(OrvaneError::timeout("provider auth UI response timed out"));
    co_return fail(std::move(written->error()));
  }
  // The prompt is forgotten only after a successful write. If the run ended meanwhile, its entry
  // is already purged and the erase does nothing.
  std::lock_guard lock(prompts_mutex_);
  pending_prompts_.erase(response.id);
  co_return Result<void>{};
}

// --- the operations behind the sign-in commands --------------------------------

std::shared_ptr<ProviderAuthService::AccountLane> ProviderAuthService::lane_of(const std::string& account_id) {
  std::lock_guard lock(lanes_mutex_);
  // The index operator adds a null pointer for an unknown id and the next line fills it, so all
  // operations on one account share one lane.
  auto& entry = lanes_[account_id];
  if (!entry) entry = std::make_shared<AccountLane>();
  return entry;
}

runtime::Task<Result<std::shared_ptr<ProviderAuthService::AccountLane>>> ProviderAuthService::lane(
    const std::string& account_id) {
  // Looked up first, so that an unknown account id fails without adding a lane.
  auto account = co_await providers_->get_account(account_id);
  if (!account) co_return fail(std::move(account.error()));
  co_return lane_of(account_id);
}

runtime::Task<Result<product::ProviderAuthStatus>> ProviderAuthService::login(std::string account_id,
                                                                              std::string auth_type) {
  if (auth_type != "api_key" && auth_type != "oauth")
    co_return fail(OrvaneError::invalid_input("Pi auth type must be api_key or oauth"));
  auto account = co_await providers_->get_account(account_id);
  if (!account) co_return fail(std::move(account.error()));
  // From here on this is the account's newest sign-in.
  auto account_lane = lane_of(account_id);
  // Superseding comes before the queue: otherwise this sign-in could wait behind the old helper
  // for up to 600 seconds. It also comes before the catalog check, so the earlier sign-in ends
  // even if this one is then refused.
  SignInClaim claim{account_lane, account_lane->supersede()};
  if (auto offered = co_await check_offered(account->provider_id, auth_type); !offered)
    co_return fail(std::move(offered.error()));
  co_return co_await run_login(claim, std::move(account_id), std::move(auth_type));
}

runtime::Task<Result<product::ProviderAuthStatus>> ProviderAuthService::run_login(SignInClaim claim,
                                                                                  std::string account_id,
                                                                                  std::string auth_type) {
  auto guard = co_await turn(claim.lane->order, account_id, "login");
  // The wait may have been long. If ticket 1 runs, ticket 2 waits and ticket 3 arrives, ticket 2
  // finds 2 != 3 here and leaves without launching a helper.
  if (!claim.lane->current(claim.ticket)) co_return fail(superseded());
  auto value = co_await run_helper("login", account_id, auth_type, &claim);
  // Asked before the value is examined. A killed helper looks like one that exited without a
  // result, and without this check the account would be marked failed because of a replaced
  // sign-in.
  if (!claim.lane->finish(claim.ticket)) co_return fail(superseded());
  co_return co_await record_status(*providers_, std::move(account_id), std::move(value), "authentication");
}

runtime::Task<Result<void>> ProviderAuthService::check_offered(const std::string& provider_id,
                                                              const std::string& auth_type) {
  // Catalog entries are compared by canonical id, so the account's own provider id is translated
  // first.
  auto pi_provider = llm::provider::canonical_pi_provider_id(provider_id);
  // Launches a complete helper run of its own, which for a sign-in happens before the lane is
  // awaited.
  auto items = co_await catalog();
  if (!items) co_return fail(std::move(items.error()));
  bool offered = std::any_of(items->begin(), items->end(), [&](const product::ProviderAuthCatalogItem& item) {
    return item.provider_id == pi_provider &&
           std::any_of(item.auth_methods.begin(), item.auth_methods.end(),
                       [&](const product::ProviderAuthMethod& m) { return m.auth_type == auth_type && m.interactive; });
  });
  if (!offered) co_return fail(OrvaneError::invalid_input("Pi provider does not expose this interactive auth method"));
  co_return Result<void>{};
}

runtime::Task<Result<product::ProviderAuthStatus>> ProviderAuthService::login_new_account(std::string provider_id,
                                                                                          std::string display_name,
                                                                                          std::string auth_type) {
  if (auth_type != "api_key" && auth_type != "oauth")
    co_return fail(OrvaneError::invalid_input("Pi auth type must be api_key or oauth"));
  // Checked before the account is created, so a method that is not offered leaves no new account
  // behind.
  if (auto offered = co_await check_offered(provider_id, auth_type); !offered)
    co_return fail(std::move(offered.error()));
  auto made = co_await providers_->create_signin_account(std::move(provider_id), std::move(display_name), auth_type);
  if (!made) co_return fail(std::move(made.error()));
  auto account_lane = lane_of(made->id);
  SignInClaim claim{account_lane, account_lane->supersede()};
  co_return co_await run_login(claim, std::move(made->id), std::move(auth_type));
}

runtime::Task<Result<product::ProviderAuthStatus>> ProviderAuthService::check(std::string account_id) {
  auto account_lane = co_await lane(account_id);
  if (!account_lane) co_return fail(std::move(account_lane.error()));
  // A check does not supersede: it waits for a running sign-in to end instead of killing it.
  auto guard = co_await turn((*account_lane)->order, account_id, "check");
  auto value = co_await run("check", account_id);
  co_return co_await record_status(*providers_, std::move(account_id), std::move(value), "auth_check_failed");
}

runtime::Task<Result<product::ProviderAuthStatus>> ProviderAuthService::logout(std::string account_id) {
  auto account_lane = co_await lane(account_id);
  if (!account_lane) co_return fail(std::move(account_lane.error()));
  (*account_lane)->supersede();
  // The supersede above has already killed a running sign-in's helper, so this wait is for its
  // cleanup and not for the user to finish.
  auto guard = co_await turn((*account_lane)->order, account_id, "logout");
  auto value = co_await run("logout", account_id);
  // A failed sign-out returns before the mark, leaving the recorded test result as it was.
  if (!value) co_return fail(std::move(value.error()));
  auto marked = co_await llm::provider::mark_test_result(*providers_, account_id, false, "credential_missing");
  if (!marked) co_return fail(std::move(marked.error()));
  // Read last, so the account is marked signed out even when the helper's answer turns out to be
  // no valid status.
  co_return status_from_value(account_id, *value);
}

}  // namespace orvane::agent_runtime::provider_auth

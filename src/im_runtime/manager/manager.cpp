// The manager's state, storage and files, and the connector's start, stop and
// status. Pairing, allow-lists and the identity window are in pairing.cpp.
#include "im_runtime/manager/manager.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "im_runtime/bridge/agent_bridge.hpp"
#include "im_runtime/manager/accounts.hpp"
#include "im_runtime/manager/config_file.hpp"
#include "im_runtime/manager/output.hpp"
#include "im_runtime/secret_store.hpp"
#include "logging/logger.hpp"
#include "platform/paths.hpp"
#include "platform/shell.hpp"
#include "platform_node_runtime/preparation.hpp"
#include "runtime/blocking.hpp"
#include "runtime/timer.hpp"
#include "storage/engine.hpp"
#include "storage/query.hpp"
#include "storage/write_actor.hpp"
#include "util/base64.hpp"
#include "util/file_read.hpp"
#include "util/system_error.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

// The C library's null-terminated array of "NAME=value" strings, declared outside the namespace so
// that it names the global one. child_environment() walks it.
extern char** environ;

namespace orvane::im_runtime::manager {

namespace fs = std::filesystem;
namespace wa = storage::write_actor;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "orvane::im_runtime::manager";
// Longest time stop() polls for the killed connector, with the slot lock held; at one poll per 50
// ms that is about 100 polls.
constexpr auto kStopWait = std::chrono::seconds(5);
constexpr auto kExitPoll = std::chrono::milliseconds(50);
// start_inner() appends the exit code to this prefix and runtime_start_failure_code() recognises
// it, so both must keep using the same constant.
constexpr std::string_view kExitedPrefix = "im_runtime_cc_connect_exited:";

// The id is fixed to 'local', so the table keeps one row for this manager. The five placeholders
// are bound by position in persist_runtime_state(): install, process, commit, version, code. The
// conflict branch overwrites the error code as well, so binding null clears an earlier one.
constexpr std::string_view kUpsertRuntimeState =
    "INSERT INTO im_runtime_state (id, install_status, process_status, upstream_commit, runtime_version, "
    "last_error_code, updated_at) VALUES ('local', ?, ?, ?, ?, ?, datetime('now')) "
    "ON CONFLICT(id) DO UPDATE SET install_status = excluded.install_status, "
    "process_status = excluded.process_status, upstream_commit = excluded.upstream_commit, "
    "runtime_version = excluded.runtime_version, last_error_code = excluded.last_error_code, "
    "updated_at = excluded.updated_at";

// list_accounts() reads these columns by index, so a column added or moved here must be matched
// there.
constexpr std::string_view kSelectAccounts =
    "SELECT id, platform, provider, display_name_masked, status, credential_ref, last_error_code, "
    "last_connected_at, config_json FROM im_accounts ORDER BY platform, provider";

// The variables of the back end's environment that the connector and the
// setup may see; nothing else of it is handed to a third-party program.
bool passes_to_connector(std::string_view name) {
  // Compared exactly and with case, which is why the proxy names appear in both spellings. PATH is
  // absent because cc_connect_environment() builds its own.
  static constexpr std::string_view kNames[] = {
      "HOME",       "USER",        "LOGNAME",   "LANG",     "TZ",          "TMPDIR",        "http_proxy",
      "https_proxy", "no_proxy",   "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY",
      "SSL_CERT_FILE", "SSL_CERT_DIR"};
  // Locale categories such as LC_ALL and LC_CTYPE are let through by prefix instead of being
  // listed.
  if (name.starts_with("LC_")) return true;
  for (auto allowed : kNames)
    if (allowed == name) return true;
  return false;
}

// An ended child whose status carries no code is reported as -1.
int exit_code_of(const runtime::ExitStatus& status) { return status.code ? *status.code : -1; }

// Storage and closed-writer errors keep their kind; an error of another kind is wrapped as a
// storage error with code 0 and its display text, so callers of the queries see only these two
// kinds.
OrvaneError storage_error(const OrvaneError& error) {
  if (error.kind() == OrvaneError::Kind::Storage || error.kind() == OrvaneError::Kind::WriteActorClosed) return error;
  return OrvaneError::storage(0, error.display());
}

// Tells whether the child has ended without waiting, logging the exit.
Result<std::optional<int>> exited_code(runtime::Child& child) {
  auto ended = child.try_wait();
  if (!ended) return fail(ended.error());
  // The empty optional means the child still runs. Callers therefore test twice, first the Result
  // for a failed query and then the optional for an exit, and read the code with a double
  // dereference.
  if (!*ended) return std::optional<int>{};
  return std::optional<int>(exit_code_of(**ended));
}

void log_exit(std::string_view message, int code) {
  logging::warn(kTarget, message,
                {{"operation", "im.runtime.cc_connect.exit"},
                 {"error_code", "im_runtime_process_exited"},
                 {"exit_code", code}});
}

// Polls for the end of a killed child, at most `limit`.
runtime::Task<void> wait_killed(runtime::Child& child, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto ended = child.try_wait();
    // A failed query ends the wait as well, since polling on would tell nothing more. The caller
    // is not told whether the child ended or the limit passed.
    if (!ended || *ended) co_return;
    co_await runtime::sleep_for(kExitPoll);
  }
}

}  // namespace

// The connector's two output pipes and the names their log lines carry (a
// named table: no braced temporaries inside the coroutine that reads them).
constexpr std::array<std::pair<runtime::OutputStream, std::string_view>, 2> kOutputStreams{{
    {runtime::OutputStream::Stdout, "stdout"},
    {runtime::OutputStream::Stderr, "stderr"},
}};

// The size test wants something after the prefix: a detail of "im_runtime_cc_connect_exited:1"
// gives "im_runtime_process_exited", while the bare prefix or another error gives
// "im_runtime_start_failed".
std::string runtime_start_failure_code(const OrvaneError& error) {
  if (error.kind() == OrvaneError::Kind::RuntimeUnavailable && error.detail().starts_with(kExitedPrefix) &&
      error.detail().size() > kExitedPrefix.size())
    return "im_runtime_process_exited";
  return "im_runtime_start_failed";
}

// Three outcomes: a data URL, an empty optional when there is no usable picture at the path, and
// an error only when the file system itself fails. A caller can thus ask again later on an empty
// answer.
Result<std::optional<std::string>> qr_image_data_url(const fs::path& path) {
  constexpr std::uintmax_t kMaxBytes = 1024 * 1024;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR means that a parent in the path is not a folder, so the picture is as absent as with
    // ENOENT.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>{};
    return fail(OrvaneError::io(util::last_system_error(), "QR 图片"));
  }
  // Checked before reading, so a folder, a pipe or a huge file is never loaded. A file of exactly
  // 1048576 bytes still passes; one byte more does not.
  if (!S_ISREG(st.st_mode) || st.st_size <= 0 || static_cast<std::uintmax_t>(st.st_size) > kMaxBytes)
    return std::optional<std::string>{};
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(OrvaneError::io(std::error_code(EIO, std::system_category()), "QR 图片"));
  static constexpr std::string_view kPng("\x89PNG\r\n\x1a\n", 8);
  // The size is tested again because the file may have grown between stat and the read. The eight
  // signature bytes turn away content that is not PNG, including a file whose first bytes are not
  // written yet.
  if (bytes.size() > kMaxBytes || !std::string_view(bytes).starts_with(kPng)) return std::optional<std::string>{};
  // Base64 turns three bytes into four characters, so a picture at the limit becomes a string of
  // roughly 1.4 million characters.
  return std::optional<std::string>("data:image/png;base64," + util::base64_encode(bytes));
}

// Resolves the application data folder once up front, so an unusable one fails here and not at the
// first start. The value is not kept; the path methods below ask the shell again on each call.
Result<std::shared_ptr<ImRuntimeManager>> ImRuntimeManager::create(ManagerServices services) {
  auto manager = std::make_shared<ImRuntimeManager>(std::move(services));
  if (auto dir = manager->app_data_dir(); !dir) return fail(dir.error());
  return manager;
}

ImRuntimeManager::ImRuntimeManager(ManagerServices services) : services_(std::move(services)) {}

// ---- paths ----

Result<fs::path> ImRuntimeManager::app_data_dir() const {
  auto dir = services_.shell->app_data_dir();
  if (!dir) return fail(OrvaneError::runtime_unavailable("app_data_dir_unavailable"));
  return *dir;
}

// Only computes the path. Unlike data_dir() and config_path() it creates nothing, because a
// missing folder here means that the connector is not installed.
Result<fs::path> ImRuntimeManager::runtime_dir() const {
  auto dir = app_data_dir();
  if (!dir) return fail(dir.error());
  return *dir / "im-runtime" / "runtime";
}

// Has a side effect on disk: the folder is created when absent, and an existing one is no error.
// It serves as the connector's working folder, so it must exist before the spawn.
Result<fs::path> ImRuntimeManager::data_dir() const {
  auto dir = app_data_dir();
  if (!dir) return fail(dir.error());
  fs::path data = *dir / "im-runtime" / "data";
  std::error_code ec;
  fs::create_directories(data, ec);
  if (ec) return fail(OrvaneError::io(ec, "创建 IM 数据目录"));
  return data;
}

// Creates the parent folder but not the file, which write_managed_config_for() writes.
Result<fs::path> ImRuntimeManager::config_path() const {
  auto dir = app_data_dir();
  if (!dir) return fail(dir.error());
  std::error_code ec;
  fs::create_directories(*dir / "im-runtime", ec);
  if (ec) return fail(OrvaneError::io(ec, "创建 IM Runtime 目录"));
  return *dir / "im-runtime" / "config.toml";
}

Result<fs::path> ImRuntimeManager::resource_dir() const {
  auto resources = platform::paths::resource_dir();
  // The detail of an error from here ends up as last_error_code in status(), so it is a code and
  // not a sentence.
  if (!resources) return fail(OrvaneError::runtime_unavailable("resource_dir_unavailable"));
  return find_resource_dir(*resources);
}

// ---- storage ----

runtime::Task<Result<void>> ImRuntimeManager::exec_write(std::string sql, std::vector<json> params) {
  // The pair is the two ends of one answer: the first travels with the operation to the writer,
  // the second is awaited here.
  auto reply = wa::Reply<void>::create();
  wa::WriteOp op = wa::ExecRawWithParams{std::move(sql), std::move(params), std::move(reply.first)};
  if (auto sent = co_await services_.storage->writer().send(std::move(op)); !sent) co_return fail(sent.error());
  auto answer = co_await reply.second.receive();
  // No answer at all means that the writer dropped its end, which differs from a statement that
  // ran and failed; that failure is inside the answer returned below.
  if (!answer) co_return fail(OrvaneError::write_actor_closed());
  co_return std::move(*answer);
}

runtime::Task<Result<void>> ImRuntimeManager::persist_runtime_state(std::string_view install, std::string_view process,
                                                                    std::optional<std::string_view> code) {
  // Commit and version are the constants of this build whatever the two states say, so the row
  // names the pinned release even after a failed install. The order must match the placeholders of
  // kUpsertRuntimeState.
  std::vector<json> params{json(install), json(process), json(kPinnedCommit), json(kUpstreamVersion),
                           code ? json(*code) : json(nullptr)};
  std::string sql(kUpsertRuntimeState);
  co_return co_await exec_write(std::move(sql), std::move(params));
}

runtime::Task<Result<std::vector<ImAccountSummary>>> ImRuntimeManager::list_accounts() {
  struct Row {
    std::string id, platform, provider, status;
    std::optional<std::string> display_name, credential_ref, last_error, last_connected;
    std::string config;
  };
  std::vector<json> params;
  auto rows = co_await storage::query_rows(services_.storage->pool(), kSelectAccounts, std::move(params),
                                           [](storage::sqlite::Statement& s) {
                                             // The fields of Row are filled in declaration order,
                                             // which is not the column order: status is column 4
                                             // and comes before the masked name, column 3.
                                             return Row{s.column_text(0),          s.column_text(1),
                                                        s.column_text(2),          s.column_text(4),
                                                        s.column_optional_text(3), s.column_optional_text(5),
                                                        s.column_optional_text(6), s.column_optional_text(7),
                                                        s.column_text(8)};
                                           });
  if (!rows) co_return fail(storage_error(rows.error()));
  // Taken only after the query, so a refresh is not held up by the database. From here to the end
  // the loop sees one unchanged set of missing references.
  auto guard = co_await missing_lock_.read();
  std::vector<ImAccountSummary> accounts;
  for (auto& row : *rows) {
    auto platform = parse_platform(row.platform);
    // One row with an unknown platform or a broken config_json fails the whole list instead of
    // being left out.
    if (!platform) co_return fail(platform.error());
    json config = json::parse(row.config, nullptr, false);
    if (config.is_discarded()) co_return fail(OrvaneError::serialization("im_accounts.config_json is not JSON"));
    ImAccountSummary account;
    account.id = std::move(row.id);
    account.platform = *platform;
    account.provider = std::move(row.provider);
    account.display_name_masked = std::move(row.display_name);
    account.status = std::move(row.status);
    // An account counts as configured when it has a reference that is not known to be missing.
    // While missing_ is not loaded, the reference alone is enough, so callers that need the true
    // answer load the set first, as start() and status() do.
    account.configured = row.credential_ref && !(missing_ && missing_->contains(*row.credential_ref));
    account.last_error_code = std::move(row.last_error);
    account.last_connected_at = std::move(row.last_connected);
    account.config = std::move(config);
    accounts.push_back(std::move(account));
  }
  co_return accounts;
}

runtime::Task<Result<void>> ImRuntimeManager::refresh_credential_availability() {
  constexpr std::string_view kSql =
      "SELECT credential_ref FROM im_accounts WHERE provider = ? AND credential_ref IS NOT NULL";
  std::vector<json> params{json(kProvider)};
  auto refs = co_await storage::query_rows(services_.storage->pool(), kSql, std::move(params),
                                           [](storage::sqlite::Statement& s) { return s.column_text(0); });
  if (!refs) co_return fail(storage_error(refs.error()));
  std::set<std::string> missing;
  for (auto& ref : *refs) {
    // The copy is given away to the secret store, while the original is still needed for the set
    // below.
    std::string reference = ref;
    auto available = co_await services_.secrets->is_available(std::move(reference));
    // Leaving here keeps the earlier set as it was; a half-built one is never published.
    if (!available) co_return fail(available.error());
    if (!*available) missing.insert(ref);
  }
  // The set is built without the lock and replaced whole under it, so readers see either the old
  // or the new one and do not wait for the secret store.
  auto guard = co_await missing_lock_.write();
  missing_ = std::move(missing);
  co_return Result<void>{};
}

runtime::Task<Result<void>> ImRuntimeManager::ensure_credential_availability() {
  bool loaded = false;
  {
    // The inner block gives the read lock back before the refresh, which takes the same lock for
    // writing and would otherwise wait for this coroutine. Two callers may both find the set
    // unloaded and refresh; the later result then replaces the earlier.
    auto guard = co_await missing_lock_.read();
    loaded = missing_.has_value();
  }
  if (loaded) co_return Result<void>{};
  co_return co_await refresh_credential_availability();
}

runtime::Task<Result<bool>> ImRuntimeManager::has_authorized_accounts() {
  // Goes through list_accounts(), so the answer is only as fresh as the cached set of missing
  // references. No platform is passed as being authorised.
  auto accounts = co_await list_accounts();
  if (!accounts) co_return fail(accounts.error());
  for (const auto& account : *accounts)
    if (account_is_runnable(account, std::nullopt)) co_return true;
  co_return false;
}

// ---- node, environment, configuration ----

runtime::Task<Result<fs::path>> ImRuntimeManager::prepared_node() {
  namespace pnr = platform_node_runtime;
  auto reused = co_await pnr::reuse_platform_node_runtime(*services_.rt, *services_.shell);
  if (!reused) co_return fail(OrvaneError::runtime_unavailable(reused.error().message));
  // Preparing a runtime is the fallback for an empty answer only; an error from the reuse step is
  // returned above and does not lead to a preparation.
  if (*reused) co_return (*reused)->node_executable;
  auto prepared = co_await pnr::prepare_platform_node_runtime(*services_.rt, *services_.shell);
  if (!prepared) co_return fail(OrvaneError::runtime_unavailable(prepared.error().message));
  co_return prepared->node_executable;
}

runtime::Task<Result<std::map<std::string, std::string>>> ImRuntimeManager::cc_connect_environment() {
  auto node = co_await prepared_node();
  if (!node) co_return fail(node.error());
  // A bare file name has no folder to put on PATH.
  if (!node->has_parent_path()) co_return fail(OrvaneError::runtime_unavailable("im_runtime_node_parent_missing"));
  std::string path = path_text(node->parent_path());
  // A colon separates PATH entries and cannot be escaped: a folder "/opt/a:b" would be searched as
  // "/opt/a" and "b".
  if (path.find(':') != std::string::npos) co_return fail(OrvaneError::config("im_runtime_path_invalid"));
  // The inherited entries follow the prepared folder, so a lookup of node finds the prepared one
  // first.
  if (const char* inherited = std::getenv("PATH"); inherited != nullptr) path += std::string(":") + inherited;
  std::map<std::string, std::string> env;
  env["PATH"] = std::move(path);
  // The bridge's token and address reach the connector through its environment; its command line
  // carries only the path of the configuration.
  env["ORVANE_IM_CAPABILITY_TOKEN"] = services_.bridge->token();
  env["ORVANE_IM_AGENT_BRIDGE_URL"] = services_.bridge->url();
  auto runtime = runtime_dir();
  if (!runtime) co_return fail(runtime.error());
  env["ORVANE_CC_CONNECT_BIN"] = path_text(*runtime / "cc-connect");
  auto data = data_dir();
  if (!data) co_return fail(data.error());
  env["ORVANE_CC_DATA_DIR"] = path_text(*data);
  auto accounts = co_await list_accounts();
  if (!accounts) co_return fail(accounts.error());
  for (const auto& account : *accounts) {
    if (account.provider != kProvider || !account.configured) continue;
    // The store is asked for "account:" plus the account's id, so the id "7" reads "account:7".
    std::string reference = "account:" + account.id;
    auto text = co_await services_.secrets->get(std::move(reference));
    if (!text) co_return fail(text.error());
    json secrets = json::parse(*text, nullptr, false);
    if (secrets.is_discarded()) co_return fail(OrvaneError::serialization("IM credential entry is not JSON"));
    // An entry that is not an object, a missing key, a value of another type and an empty string
    // all end in the same error. One such account fails the whole environment, so the connector is
    // not started with part of its credentials.
    auto put = [&](const char* name, std::string_view key) -> Result<void> {
      const json value = secrets.is_object() && secrets.contains(key) ? secrets[std::string(key)] : json(nullptr);
      if (!value.is_string() || value.get_ref<const std::string&>().empty())
        return fail(OrvaneError::config("im_runtime_credentials_missing"));
      env[name] = value.get<std::string>();
      return {};
    };
    // Starts as success, so an account of a platform handled by neither branch adds nothing and is
    // no error.
    Result<void> added;
    if (account.platform == ImPlatform::WeChat) added = put("ORVANE_CC_WEIXIN_TOKEN", "token");
    if (account.platform == ImPlatform::Lark) {
      added = put("ORVANE_CC_FEISHU_APP_ID", "app_id");
      if (added) added = put("ORVANE_CC_FEISHU_APP_SECRET", "app_secret");
    }
    if (!added) co_return fail(added.error());
  }
  co_return env;
}

runtime::Task<Result<std::map<std::string, std::string>>> ImRuntimeManager::child_environment() {
  auto connector = co_await cc_connect_environment();
  if (!connector) co_return fail(connector.error());
  std::map<std::string, std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view kv(*entry);
    const auto eq = kv.find('=');
    // The split is at the first equals sign, so "A=b=c" has the name "A" and the value "b=c".
    // Entries without one are skipped.
    if (eq == std::string_view::npos || !passes_to_connector(kv.substr(0, eq))) continue;
    env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  // Written last, so that the connector's own values win over an inherited variable of the same
  // name.
  for (auto& [name, value] : *connector) env[name] = std::move(value);
  co_return env;
}

runtime::ChildSpec ImRuntimeManager::connector_spec(std::string program, std::vector<std::string> args,
                                                   std::filesystem::path cwd, std::map<std::string, std::string> env,
                                                   runtime::Stdio output) {
  runtime::ChildSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.cwd = std::move(cwd);
  // Without this the child would inherit the full environment and the filtering in
  // child_environment() would have no effect.
  spec.clear_env = true;
  spec.env = std::move(env);
  spec.stdin_mode = runtime::Stdio::Null;
  // One mode serves both outputs. With Pipe the caller has to read them, as start_inner() does.
  spec.stdout_mode = output;
  spec.stderr_mode = output;
  // Ties the process to its Child object, so that an early return or a cleared slot does not leave
  // a connector running on its own.
  spec.kill_on_drop = true;
  return spec;
}

runtime::Task<Result<void>> ImRuntimeManager::write_managed_config_for(std::optional<ImPlatform> authorizing) {
  // The node path is not used below; the call stops the write when no Node runtime can be had.
  auto node = co_await prepared_node();
  if (!node) co_return fail(node.error());
  auto runtime = runtime_dir();
  if (!runtime) co_return fail(runtime.error());
  auto data = data_dir();
  if (!data) co_return fail(data.error());
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') co_return fail(OrvaneError::runtime_unavailable("home_dir_unavailable"));
  auto accounts = co_await list_accounts();
  if (!accounts) co_return fail(accounts.error());
  std::vector<ImAccountSummary> runnable;
  // Accounts that may not run are left out of the file. The runnable ones are moved out of the
  // list, which is not read again.
  for (auto& account : *accounts)
    if (account_is_runnable(account, authorizing)) runnable.push_back(std::move(account));
  const ConfigPaths paths{*data, fs::path(home), *runtime / "orvane-acp-bridge.mjs"};
  const std::string text = managed_config_text(paths, runnable);
  auto path = config_path();
  if (!path) co_return fail(path.error());
  // Replaces the configuration as a whole from the stored accounts, so edits made to the file by
  // hand do not survive the next start.
  co_return write_private_file(*path, text);
}

// ---- installation ----

runtime::Task<Result<bool>> ImRuntimeManager::official_runtime_installed() {
  auto resources = resource_dir();
  if (!resources) co_return fail(resources.error());
  auto runtime = runtime_dir();
  if (!runtime) co_return fail(runtime.error());
  // The lambda borrows locals of this coroutine, which stay alive because the result is awaited
  // here. The qualified name picks the free function; unqualified, it would find this method.
  co_return co_await runtime::on_blocking(*services_.rt, [&]() {
    return manager::official_runtime_installed(*resources, *runtime, digests_);
  });
}

runtime::Task<Result<ImRuntimeStatus>> ImRuntimeManager::install() {
  // Lets one install run at a time, so two callers do not stage and swap the same folder together.
  auto serialised = co_await install_lock_.lock();
  // Recorded before the work begins, so a status query meanwhile reports "installing"; status()
  // keeps that value instead of checking the half-changed folder.
  if (auto recorded = co_await persist_runtime_state("installing", "stopped", std::nullopt); !recorded)
    co_return fail(recorded.error());
  // Failures of the steps below are gathered here instead of returned, so that they all pass
  // through the branch that records "error".
  Result<void> installed;
  auto resources = resource_dir();
  auto runtime = runtime_dir();
  if (!resources) {
    installed = fail(resources.error());
  } else if (!runtime) {
    installed = fail(runtime.error());
  } else {
    installed = co_await runtime::on_blocking(*services_.rt,
                                              [&]() { return install_runtime(*resources, *runtime, digests_); });
  }
  if (installed) {
    // Accounts left by another provider cannot be used by the new connector and are marked for
    // reconnecting. This runs only after the files are in place, and its failure counts as a
    // failed install.
    constexpr std::string_view kMark =
        "UPDATE im_accounts SET status = 'needs_reconnect', last_error_code = 'im_runtime_reconnect_required', "
        "updated_at = datetime('now') WHERE provider <> ?";
    std::string sql(kMark);
    std::vector<json> params{json(kProvider)};
    installed = co_await exec_write(std::move(sql), std::move(params));
  }
  if (!installed) {
    // The row keeps the category of the error, while the caller receives the error itself.
    const std::string category(installed.error().diagnostic_category());
    if (auto recorded = co_await persist_runtime_state("error", "stopped", category); !recorded)
      co_return fail(recorded.error());
    co_return fail(installed.error());
  }
  if (auto recorded = co_await persist_runtime_state("installed", "stopped", std::nullopt); !recorded)
    co_return fail(recorded.error());
  // status() does not need this lock, so the next install need not wait for it.
  serialised.release();
  co_return co_await status();
}

runtime::Task<Result<void>> ImRuntimeManager::ensure_official_runtime_current() {
  auto current = co_await official_runtime_installed();
  if (!current) co_return fail(current.error());
  // A matching release returns here and leaves a running connector alone. Otherwise it is stopped
  // first, because install() swaps the folder it runs from.
  if (*current) co_return Result<void>{};
  if (auto stopped = co_await stop(); !stopped) co_return fail(stopped.error());
  if (auto installed = co_await install(); !installed) co_return fail(installed.error());
  co_return Result<void>{};
}

// ---- start, stop, status ----

void ImRuntimeManager::clear_slot_locked() {
  // The caller must hold slot_lock_; nothing is locked here. The slot and the bridge's flag change
  // together, since a flag left open after the connector is gone would keep later messages from
  // the agents.
  slot_.reset();
  services_.bridge->set_identity_window_open(false);
}

runtime::Task<Result<ImRuntimeStatus>> ImRuntimeManager::start() {
  // Asks the secret store anew instead of relying on the cached set, so credentials added or
  // removed since the last query count for this start.
  if (auto refreshed = co_await refresh_credential_availability(); !refreshed) co_return fail(refreshed.error());
  co_return co_await start_with_current_credential_availability();
}

runtime::Task<Result<ImRuntimeStatus>> ImRuntimeManager::start_with_current_credential_availability() {
  // A failure to check or install returns directly, without the recording below, which would claim
  // "installed".
  if (auto current = co_await ensure_official_runtime_current(); !current) co_return fail(current.error());
  std::optional<IdentityWindow> none;
  auto started = co_await start_inner(std::move(none));
  if (started) co_return started;
  // The short code goes to the row and the log, while the caller gets the original error. The
  // result of recording is dropped so that a storage failure cannot hide why the start failed.
  const std::string code = runtime_start_failure_code(started.error());
  (void)co_await persist_runtime_state("installed", "stopped", code);
  logging::warn(kTarget, "cc-connect 本机接收服务启动失败",
                {{"operation", "im.runtime.cc_connect.start"},
                 {"error_category", started.error().diagnostic_category()},
                 {"error_code", code}});
  co_return started;
}

runtime::Task<Result<ImRuntimeStatus>> ImRuntimeManager::start_inner(std::optional<IdentityWindow> window) {
  // Held from the first look at the slot until it is filled, the confirmation wait included, so
  // two starts at once cannot spawn two connectors.
  auto slot = co_await slot_lock_.lock();
  if (slot_) {
    auto exited = exited_code(slot_->child);
    if (!exited) co_return fail(exited.error());
    if (!*exited) {
      // status() takes the same lock, so keeping it here would wait for itself. The running
      // connector is left as it is: a window passed in takes effect only when a new one is
      // spawned.
      slot.release();
      co_return co_await status();
    }
    log_exit("cc-connect 本机接收服务已退出", **exited);
    clear_slot_locked();
  }
  auto runtime = runtime_dir();
  if (!runtime) co_return fail(runtime.error());
  const fs::path executable = *runtime / "cc-connect";
  std::error_code ec;
  if (!fs::is_regular_file(executable, ec)) co_return fail(OrvaneError::runtime_unavailable("im_runtime_not_installed"));
  // A window is opened to find out who may write, so it cannot require an allow-list beforehand. A
  // plain start does need an account that may run.
  if (!window) {
    auto authorized = co_await has_authorized_accounts();
    if (!authorized) co_return fail(authorized.error());
    if (!*authorized) co_return fail(OrvaneError::config("im_runtime_allow_from_required"));
  }
  std::optional<ImPlatform> authorizing;
  if (window) authorizing = window->platform;
  // Must come before the spawn, as the connector is given the path of this file.
  if (auto written = co_await write_managed_config_for(authorizing); !written) co_return fail(written.error());
  auto env = co_await child_environment();
  if (!env) co_return fail(env.error());
  auto config = config_path();
  if (!config) co_return fail(config.error());
  auto data = data_dir();
  if (!data) co_return fail(data.error());

  auto spec = connector_spec(executable.string(), {"--config", config->string()}, *data, std::move(*env),
                             runtime::Stdio::Pipe);
  // The gate closes before the connector can deliver anything: messages that
  // arrive on connect reach no agent while the window is open.
  services_.bridge->set_identity_window_open(window.has_value());
  auto child = runtime::Child::spawn(services_.rt->executor(), spec);
  if (!child) {
    services_.bridge->set_identity_window_open(false);
    co_return fail(OrvaneError::runtime_unavailable("im_runtime_cc_connect_start_failed"));
  }
  // A pipe that nobody reads fills up and then blocks the writing process. The readers start
  // before the confirmation wait, so output of a connector that fails early is read too.
  for (const auto& [stream, name] : kOutputStreams) {
    auto pipe = child->take_output(stream);
    std::string source(name);
    if (pipe) services_.rt->spawn(drain_runtime_output(std::move(*pipe), std::move(source)));
  }
  // A wrong configuration often shows only after the spawn has succeeded. An exit within this
  // interval is treated as a failed start.
  co_await runtime::sleep_for(services_.limits.start_confirmation);
  auto exited = exited_code(*child);
  // Both bad outcomes return below without filling the slot, so the flag set before the spawn has
  // to be taken back here.
  if (!exited || *exited) services_.bridge->set_identity_window_open(false);
  if (!exited) co_return fail(exited.error());
  if (*exited) {
    logging::warn(kTarget, "cc-connect 在启动确认前退出",
                  {{"operation", "im.runtime.cc_connect.start"},
                   {"error_code", "im_runtime_process_exited"},
                   {"exit_code", **exited}});
    // With exit code 2 the detail becomes "im_runtime_cc_connect_exited:2", which
    // runtime_start_failure_code() turns into "im_runtime_process_exited".
    co_return fail(OrvaneError::runtime_unavailable(std::string(kExitedPrefix) + std::to_string(**exited)));
  }
  // Only a confirmed connector gets into the slot, so a filled slot means one that outlived the
  // wait, though it may have ended since.
  slot_.emplace(RunningSidecar{std::move(*child), window});
  slot.release();

  if (auto recorded = co_await persist_runtime_state("installed", "running", std::nullopt); !recorded)
    co_return fail(recorded.error());
  co_await mark_connected_states(authorizing);
  co_return co_await status();
}

runtime::Task<void> ImRuntimeManager::mark_connected_states(std::optional<ImPlatform> authorizing) {
  auto accounts = co_await list_accounts();
  // The phases are an addition to a start that has already succeeded, so a failed query leaves
  // them as they were and is not reported.
  if (!accounts) co_return;
  for (const auto& account : *accounts) {
    if (account.provider != kProvider || account.status != "connected") continue;
    // An allow-list makes the account connected. Without one, only the platform whose window is
    // open is moved to needing authorisation; other accounts keep their phase.
    if (account_has_allow_from(account)) {
      co_await set_connection_phase(account.platform, ImConnectionPhase::Connected, std::nullopt);
    } else if (authorizing && *authorizing == account.platform) {
      co_await set_connection_phase(account.platform, ImConnectionPhase::NeedsAuthorization, std::nullopt);
    }
  }
}

runtime::Task<Result<ImRuntimeStatus>> ImRuntimeManager::stop() {
  {
    auto map = co_await setups_lock_.lock();
    std::vector<std::shared_ptr<SetupChild>> handles;
    for (auto& [platform, setup] : setups_) {
      // All setups are marked before the first one is killed, and the shared pointers keep them
      // alive while their locks are awaited.
      setup->stopped = true;
      handles.push_back(setup);
    }
    for (auto& setup : handles) {
      // Each child is touched only under its own setup's lock, so the kill waits for whoever is
      // using it.
      auto held = co_await setup->lock.lock();
      setup->child.kill();
    }
  }
  {
    auto map = co_await setups_lock_.lock();
    // Drops only the map's references; a coroutine still holding a setup keeps it alive until it
    // is done.
    setups_.clear();
  }
  {
    auto slot = co_await slot_lock_.lock();
    // Moving out of the optional alone would leave slot_ engaged with an emptied value; the
    // exchange leaves it truly empty.
    std::optional<RunningSidecar> running = std::exchange(slot_, std::nullopt);
    services_.bridge->set_identity_window_open(false);
    if (running) {
      running->child.kill();
      // Waiting under the slot lock keeps a new start from spawning while the old process is still
      // ending, for up to five seconds.
      co_await wait_killed(running->child, kStopWait);
    }
  }
  // The null code clears the last error, as a wanted stop is no failure. "installed" is written
  // without looking at the folder; status() compares it and corrects the row.
  if (auto recorded = co_await persist_runtime_state("installed", "stopped", std::nullopt); !recorded)
    co_return fail(recorded.error());
  co_return co_await status();
}

runtime::Task<void> ImRuntimeManager::shutdown() {
  (void)co_await stop();
  // Comes after the connector's stop, so the bridge is not taken away from a connector still
  // running, and happens even when that stop reported an error.
  co_await services_.bridge->shutdown();
}

void ImRuntimeManager::shutdown_blocking() {
  // Blocks the calling thread until the coroutine has finished on the executor. Called from the
  // only thread that runs this executor, it would wait for itself.
  boost::asio::co_spawn(services_.rt->executor(), shutdown(), boost::asio::use_future).get();
}

runtime::Task<Result<void>> ImRuntimeManager::stop_running_connector() {
  bool running = false;
  {
    // The lock covers the look only, because stop() takes it again. With an empty slot stop() is
    // not called at all, which also spares the pairing setups it would kill.
    auto slot = co_await slot_lock_.lock();
    running = slot_.has_value();
  }
  if (!running) co_return Result<void>{};
  auto stopped = co_await stop();
  if (!stopped) co_return fail(stopped.error());
  co_return Result<void>{};
}

runtime::Task<Result<ImRuntimeStatus>> ImRuntimeManager::status() {
  // list_accounts() below judges credentials by the cached set, so it is loaded first; a set
  // already loaded is reused and a poll does not ask the secret store again.
  if (auto loaded = co_await ensure_credential_availability(); !loaded) co_return fail(loaded.error());
  struct Row {
    std::string install, process;
    std::optional<std::string> code;
  };
  constexpr std::string_view kSql =
      "SELECT install_status, process_status, last_error_code FROM im_runtime_state WHERE id = 'local'";
  std::vector<json> params;
  auto rows = co_await storage::query_rows(services_.storage->pool(), kSql, std::move(params),
                                           [](storage::sqlite::Statement& s) {
                                             return Row{s.column_text(0), s.column_text(1), s.column_optional_text(2)};
                                           });
  if (!rows) co_return fail(storage_error(rows.error()));
  // The row is expected to exist already; an empty table is an error here and is not read as "not
  // installed".
  if (rows->size() != 1) co_return fail(OrvaneError::storage(0, "im_runtime_state row missing"));
  const Row row = rows->front();

  // A build that does not ship the connector has nothing to install or run:
  // the status says so, instead of failing every query of the page.
  if (auto resources = resource_dir(); !resources) {
    // Returned without touching the row, the slot or the accounts, so the recorded state stays as
    // it was.
    ImRuntimeStatus out;
    out.install_status = "not_installed";
    out.process_status = "stopped";
    out.local_only = true;
    out.upstream_commit = std::string(kPinnedCommit);
    out.runtime_version = std::string(kUpstreamVersion);
    out.last_error_code = resources.error().detail();
    co_return out;
  }

  std::string install = row.install;
  // A recorded failure or an install under way stands as it is. For other values the folder is
  // checked, so files removed behind the manager's back show up as "not_installed".
  if (install != "error" && install != "installing") {
    auto installed = co_await official_runtime_installed();
    if (!installed) co_return fail(installed.error());
    install = *installed ? "installed" : "not_installed";
  }

  bool running = false, exited = false;
  std::optional<ImPlatform> window;
  {
    auto slot = co_await slot_lock_.lock();
    if (slot_) {
      auto code = exited_code(slot_->child);
      if (!code) co_return fail(code.error());
      if (!*code) {
        running = true;
        // Copied while the lock is held, because the slot may be emptied by a stop before the
        // accounts are read below.
        if (slot_->window) window = slot_->window->platform;
      } else {
        log_exit("cc-connect 本机接收服务异常退出", **code);
        // An unexpected exit is noticed here, by the next query. The slot is emptied at once, so
        // the same exit is logged and reported as new only one time.
        clear_slot_locked();
        exited = true;
      }
    }
  }

  auto accounts = co_await list_accounts();
  if (!accounts) co_return fail(accounts.error());
  std::vector<ImProcessStatus> processes;
  // Built even when nothing runs: the accounts that should be served decide the error code below.
  for (const auto& account : *accounts) {
    if (account.provider != kProvider || account.status != "connected") continue;
    if (!account_is_runnable(account, window)) continue;
    processes.push_back({"cc-connect-" + std::string(types::stored_name(account.platform)), account.platform, "orvane"});
  }
  const std::string process = running ? "running" : "stopped";
  std::optional<std::string> code;
  // A running connector has no error, and a fresh exit comes next. If accounts are waiting for a
  // stopped connector, the recorded reason is kept, or "im_runtime_process_not_running" stands in
  // for a null one. With no such account the recorded code, possibly null, is passed on.
  if (running) code = std::nullopt;
  else if (exited) code = "im_runtime_process_exited";
  else if (!processes.empty()) code = row.code ? *row.code : std::string("im_runtime_process_not_running");
  else code = row.code;

  // Only a change is written, so repeated polling does not load the writer. After an exit the
  // first poll stores the code, and the next one finds it in the row and writes nothing.
  if (process != row.process || install != row.install || code != row.code) {
    std::optional<std::string_view> code_view;
    // Points into the local string, which outlives the awaited write.
    if (code) code_view = *code;
    if (auto recorded = co_await persist_runtime_state(install, process, code_view); !recorded)
      co_return fail(recorded.error());
  }
  ImRuntimeStatus out;
  out.install_status = install;
  out.process_status = process;
  out.local_only = true;
  out.upstream_commit = std::string(kPinnedCommit);
  out.runtime_version = std::string(kUpstreamVersion);
  out.last_error_code = code;
  // While stopped the list stays empty, though the accounts were collected for the choice of the
  // code.
  if (running) out.active_processes = std::move(processes);
  co_return out;
}

}  // namespace orvane::im_runtime::manager

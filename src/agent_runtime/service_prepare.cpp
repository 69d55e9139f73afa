// Runtime preparation: the managed Node runtime, the engine's doctor, the
// migration of legacy chat sessions and the once-per-process reconciliation,
// announced to the page as "agent:runtime-readiness".
#include <boost/asio/this_coro.hpp>

#include <array>

#include "agent_runtime/service_prepare.hpp"
#include "llm/provider/agent_credentials.hpp"
#include "logging/logger.hpp"
#include "platform/paths.hpp"
#include "platform/shell.hpp"
#include "platform_node_runtime/manifest.hpp"
#include "platform_node_runtime/preparation.hpp"
#include "runtime/child_process.hpp"
#include "storage/engine.hpp"
#include "storage/sqlite.hpp"
#include "util/file_read.hpp"
#include "util/file_write.hpp"
#include "util/sha256.hpp"
#include "util/time.hpp"

namespace orvane::agent_runtime::service {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Serves three steps: finding the resource root, keying the doctor's verdict and stamping migrated
// session rows with the manifest's hash.
constexpr std::string_view kManifestFile = "runtime-manifest.json";
constexpr std::string_view kMigratedPrefix = "agent-migrated-";
constexpr auto kMigrationTimeout = std::chrono::seconds(60);
constexpr std::uint32_t kMigrationBatchLimit = 10000;
// Lies in the agent data folder and holds the key of the last doctor run that passed.
constexpr std::string_view kDoctorPassedFile = "doctor-passed";

// The doctor's verdict holds while the Node executable, the host script and
// the package's manifest stay the same: loading the whole package again costs
// most of a second of every start. Nothing when a file cannot be read.
std::optional<std::string> doctor_key(const fs::path& node, const fs::path& root) {
  auto host = util::read_whole_file(root / "host.mjs");
  auto manifest = util::read_whole_file(root / kManifestFile);
  if (!host || !manifest) return std::nullopt;
  // Node enters by its path, the two files by their contents, so replacing host.mjs in place
  // changes the key and moving Node does too.
  return util::sha256_hex(node.string() + "\n" + util::sha256_hex(*host) + "\n" + util::sha256_hex(*manifest));
}

// Database and file errors pass through unchanged when they carry a cause. Without one they leave
// the switch and get the same general message as a protocol error.
OrvaneError map_session_migration_error(const migration::SessionMigrationError& error) {
  using Kind = migration::SessionMigrationError::Kind;
  switch (error.kind) {
    case Kind::Database:
    case Kind::Io:
      if (error.cause) return *error.cause;
      break;
    case Kind::InvalidInput: return OrvaneError::invalid_input(error.message);
    case Kind::Timeout: return OrvaneError::timeout("Pi session migration timed out");
    case Kind::Protocol: break;
  }
  return OrvaneError::runtime_unavailable("Pi session migration bridge returned an invalid result");
}

}  // namespace

// Runs the host script once with --doctor and judges it by exit status alone. A spawn or wait
// error is returned as it came; a timeout and a failing exit each get their own error.
runtime::Task<Result<void>> run_doctor(fs::path node, fs::path host_script, std::chrono::steady_clock::duration limit,
                                       std::optional<fs::path> agent_data_dir) {
  runtime::ChildSpec spec;
  spec.program = node.string();
  // Node's own options must precede the script, because Node hands whatever follows the script
  // name to the script.
  spec.args = supervisor::node_options();
  spec.args.insert(spec.args.end(), {host_script.string(), "--doctor"});
  // The back end's environment may hold secrets; the doctor gets what the
  // agents get. Its output is never read, so it goes nowhere.
  spec.clear_env = true;
  for (auto& [name, value] : supervisor::safe_inherited_environment()) spec.env[name] = std::move(value);
  if (agent_data_dir) spec.env["ORVANE_AGENT_DATA_DIR"] = agent_data_dir->string();
  spec.stdin_mode = runtime::Stdio::Null;
  spec.stdout_mode = runtime::Stdio::Null;
  spec.stderr_mode = runtime::Stdio::Null;
  spec.deadline = limit;
  // Loading the whole package takes a loaded machine many times as long.
  spec.deadline_stretches = true;
  auto child = runtime::Child::spawn(co_await boost::asio::this_coro::executor, spec);
  if (!child) co_return fail(child.error());
  auto status = co_await child->wait();
  if (!status) co_return fail(status.error());
  // Tested before the exit status, so that a child stopped at its deadline is reported as a
  // timeout and not as a failed doctor.
  if (status->timed_out) co_return fail(OrvaneError::timeout("agent runtime doctor timed out"));
  if (!status->success()) co_return fail(OrvaneError::runtime_unavailable("bundled Pi runtime doctor failed"));
  co_return Result<void>{};
}

// Readiness starts as "preparing", so state() has a meaningful answer before the first prepare()
// and that call counts as starting from an unusable runtime.
Preparation::Preparation(AppHandle app, std::shared_ptr<storage::StorageEngine> storage, RunHooks& runs)
    : app_(app),
      storage_(std::move(storage)),
      runs_(runs),
      readiness_{"preparing", std::nullopt, util::now_rfc3339_offset()} {}

// "running" is worked out here and not stored: "ready" with two active runs reads as "running",
// while "error" with two active runs stays "error". The count is awaited before the lock is taken,
// so readiness is not held during that wait.
runtime::Task<product::ProductAgentRuntimeState> Preparation::state() {
  const std::uint32_t active = co_await runs_.active_run_count();
  RuntimeReadiness readiness;
  {
    auto guard = co_await readiness_lock_.read();
    readiness = readiness_;
  }
  auto state = product::ProductAgentRuntimeState::ready(active);
  state.phase = readiness.phase == "ready" && active > 0 ? "running" : readiness.phase;
  state.last_error_code = std::move(readiness.code);
  state.updated_at = std::move(readiness.updated_at);
  co_return state;
}

// Phase, code and time are replaced together under the write lock, so a reader cannot pair a new
// phase with the previous code.
runtime::Task<void> Preparation::set_readiness(std::string phase, std::optional<std::string> code) {
  auto guard = co_await readiness_lock_.write();
  readiness_ = RuntimeReadiness{std::move(phase), std::move(code), util::now_rfc3339_offset()};
}

// Only builds the path. Callers that write below it create the folders themselves.
Result<fs::path> Preparation::agent_data_dir() const {
  auto dir = app_.shell.app_data_dir();
  if (!dir) return fail(OrvaneError::config("agent data directory is unavailable"));
  return *dir / "agent-runtime";
}

// Looks in two layouts and takes the first folder holding both the host script and the manifest,
// so a folder with just one of them is passed over.
Result<fs::path> Preparation::runtime_resource_root() const {
  auto resources = platform::paths::resource_dir();
  if (!resources) return fail(OrvaneError::config("agent resource directory is unavailable"));
  const std::array candidates{*resources / "agent-runtime", *resources / "resources" / "agent-runtime"};
  for (const auto& candidate : candidates) {
    if (util::is_regular_file(candidate / "host.mjs") && util::is_regular_file(candidate / kManifestFile))
      return candidate;
  }
  return fail(OrvaneError::runtime_unavailable("bundled agent-runtime resource is unavailable"));
}

// Tries the cached runtime, then reuse of one already in place, then a full preparation. Only
// success is cached, so a failed call is tried afresh next time. The lock covers the cached value
// alone and is released during the slow work.
runtime::Task<Result<platform_node_runtime::PreparedPlatformNodeRuntime>> Preparation::prepared_node() {
  {
    auto guard = co_await node_runtime_lock_.lock();
    if (node_runtime_) co_return *node_runtime_;
  }
  std::optional<platform_node_runtime::PreparedPlatformNodeRuntime> found;
  // An error from reuse is treated like finding nothing: both lead to the full preparation, whose
  // error is the one reported.
  if (auto reused = co_await platform_node_runtime::reuse_platform_node_runtime(app_.runtime, app_.shell);
      reused && *reused)
    found = std::move(**reused);
  if (!found) {
    auto prepared = co_await platform_node_runtime::prepare_platform_node_runtime(app_.runtime, app_.shell);
    if (!prepared) {
      // A damaged or missing archive fails its integrity check: the page can
      // say the runtime is damaged rather than only not ready.
      if (prepared.error().check == platform_node_runtime::check::kArchiveIntegrity)
        co_return fail(OrvaneError::runtime_integrity("managed Platform Node runtime archive failed its integrity check"));
      co_return fail(OrvaneError::runtime_unavailable("managed Platform Node runtime is unavailable"));
    }
    found = std::move(*prepared);
  }
  auto guard = co_await node_runtime_lock_.lock();
  node_runtime_ = *found;
  co_return std::move(*found);
}

// The fault key is present in both cases, as null when nothing failed, so a listener can read it
// without testing for it.
void Preparation::emit_readiness(std::string_view phase, bool failed) {
  nlohmann::ordered_json payload;
  payload["fault"] = failed ? nlohmann::ordered_json{{"code", kRuntimeFaultCode}} : nlohmann::ordered_json(nullptr);
  payload["phase"] = phase;
  payload["target"] = platform_node_runtime::current_platform_node_runtime_target();
  payload["version"] = product::kRuntimeVersion;
  app_.shell.emit(kReadinessEvent, payload);
}

// Every page, the full check and the self-check ask; calls that overlap share
// one preparation, so a slow machine never runs several doctors at once.
runtime::Task<Result<product::ProductAgentRuntimeState>> Preparation::prepare() {
  // Each call takes a number, starting at 1, before waiting for the lock; the number later shows
  // whether a finished preparation covers it.
  const std::uint64_t asked = prepare_requests_.fetch_add(1) + 1;
  auto guard = co_await prepare_lock_.lock();
  // Say call 1 is preparing when calls 2 and 3 arrive. Call 2 then runs a new preparation that
  // covers up to 3, and call 3 finds 3 answered and returns that result.
  if (prepare_requests_answered_ >= asked && last_prepare_) co_return *last_prepare_;
  // Must be read before the work starts. Read afterwards, it would count a request that arrived
  // midway as answered by checks made before it asked.
  const std::uint64_t covered = prepare_requests_.load();
  auto result = co_await prepare_once();
  prepare_requests_answered_ = covered;
  // Failures are kept too, so waiting calls share the error. A later call has a higher number and
  // prepares again.
  last_prepare_ = result;
  co_return result;
}

// A preparation that starts from a usable runtime announces nothing unless it
// ends elsewhere: every page and the full check ask again, and a "preparing"
// for each would send every open page back to its loading screen.
runtime::Task<Result<product::ProductAgentRuntimeState>> Preparation::prepare_once() {
  // The phase is copied out so that the read lock is gone before set_readiness asks for the write
  // lock on the same data; keeping it would block this coroutine on itself.
  std::string before;
  {
    auto guard = co_await readiness_lock_.read();
    before = readiness_.phase;
  }
  const bool usable = before == "ready";
  // Named arguments: g++ 12 mishandles temporaries converted inside co_await.
  std::optional<std::string> no_code;
  // Only "ready" counts as usable, so a retry after "error" shows "preparing" again.
  if (!usable) {
    std::string preparing = "preparing";
    co_await set_readiness(std::move(preparing), no_code);
    emit_readiness("preparing", false);
  }
  // A failure is stored and announced even when the runtime was usable before, since that is the
  // case of ending elsewhere.
  if (auto prepared = co_await prepare_inner(); !prepared) {
    std::string error = "error";
    std::optional<std::string> code{kRuntimeFaultCode};
    co_await set_readiness(std::move(error), std::move(code));
    emit_readiness("error", true);
    co_return fail(std::move(prepared.error()));
  }
  if (!usable) {
    std::string ready = "ready";
    co_await set_readiness(std::move(ready), no_code);
  }
  // Asks state() instead of assuming "ready": with active runs the phase returned and announced is
  // "running".
  auto current = co_await state();
  if (!usable) emit_readiness(current.phase, false);
  co_return current;
}

// The steps run in order and the first error ends the preparation. The doctor and the migration
// need the Node executable from the first step, and the migration script runs only after the
// doctor has passed or its earlier verdict still holds.
runtime::Task<Result<void>> Preparation::prepare_inner() {
  auto node = co_await prepared_node();
  if (!node) co_return fail(node.error());
  auto root = runtime_resource_root();
  if (!root) co_return fail(root.error());
  if (auto doctor = co_await run_doctor_once(node->node_executable, *root); !doctor) co_return doctor;
  if (auto migrated = co_await migrate_legacy_sessions(*node); !migrated) co_return migrated;
  co_return co_await reconcile_interrupted_runs();
}

// Without a data folder or a readable key there is no marker to compare or write, and the doctor
// runs each time. A failed doctor returns before the marker is written, so an earlier verdict
// cannot be replaced by a bad one.
runtime::Task<Result<void>> Preparation::run_doctor_once(fs::path node, fs::path root) {
  auto data = agent_data_dir();
  const auto key = doctor_key(node, root);
  const auto marker = data ? std::optional<fs::path>(*data / kDoctorPassedFile) : std::nullopt;
  // A missing marker compares unequal just as an outdated one does, so both lead to a doctor run.
  if (key && marker && util::read_whole_file(*marker) == *key) co_return Result<void>{};
  const auto agents = data ? std::optional<fs::path>(*data) : std::nullopt;
  if (auto doctor = co_await run_doctor(node, root / "host.mjs", kDoctorTimeout, agents); !doctor) co_return doctor;
  // A marker that cannot be written only costs the next start a doctor.
  if (key && marker && !util::create_private_directories(marker->parent_path()))
    (void)util::write_file_replacing(*marker, *key, util::Access::Private);
  co_return Result<void>{};
}

// Lets the migration script turn chat sessions into runtime session files, then records each file
// in the database. An error of the whole batch or of a database write fails the preparation; a
// failed or duplicate item is only logged and skipped.
runtime::Task<Result<void>> Preparation::migrate_legacy_sessions(
    const platform_node_runtime::PreparedPlatformNodeRuntime& node) {
  auto data = agent_data_dir();
  if (!data) co_return fail(data.error());
  const auto session_dir = *data / "sessions" / "migrated";
  const auto default_cwd = *data / "workspaces" / "legacy";
  // Both folders must exist before the script is started with them. Folders already there are not
  // an error.
  for (const auto* dir : {&session_dir, &default_cwd}) {
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) co_return fail(OrvaneError::io(ec, dir->string()));
  }
  auto root = runtime_resource_root();
  if (!root) co_return fail(root.error());
  migration::SessionMigrationSpec spec{node.node_executable, *root / "migrate-session.mjs", session_dir, default_cwd,
                                       kMigrationTimeout, kMigrationBatchLimit};
  auto batch = co_await migration::migrate_unmapped_chat_sessions(storage_->pool(), spec);
  if (!batch) co_return fail(map_session_migration_error(batch.error()));
  for (const auto& item : batch->items) {
    if (item.status == migration::SessionMigrationStatus::Failed) {
      // One bad session must not keep the runtime from becoming ready; it is
      // a candidate again at the next preparation.
      logging::warn(kServiceLogTarget, "Pi session migration failed; session skipped",
                    {{"operation", "agent.runtime.prepare"},
                     {"error_code", item.error_code.value_or("session_migration_failed")}});
      continue;
    }
    // Each session is written in its own transaction, so an error here leaves the sessions
    // recorded earlier in the batch in place.
    auto persisted = co_await persist_migrated_session(item);
    if (!persisted) co_return fail(persisted.error());
    if (!*persisted) {
      // The script names a file by its content, so two chat sessions with the
      // same visible messages and folder get one file: the first keeps it.
      logging::warn(kServiceLogTarget, "Pi session migration answered a file of another session; session skipped",
                    {{"operation", "agent.runtime.prepare"}, {"error_code", "duplicate_runtime_session"}});
    }
  }
  co_return Result<void>{};
}

// Gives true when the session was written, false when its file or runtime id belongs to another
// chat session, and an error otherwise. Nothing is written in the last two cases unless the error
// comes from the transaction itself.
runtime::Task<Result<bool>> Preparation::persist_migrated_session(const migration::SessionMigrationItem& item) {
  if (!item.runtime_session_id)
    co_return fail(OrvaneError::runtime_unavailable("migrated Pi session has no runtime identity"));
  if (!item.runtime_session_path)
    co_return fail(OrvaneError::runtime_unavailable("migrated Pi session has no JSONL path"));

  std::optional<std::string> provider_id;
  std::optional<std::string> account_id;
  std::vector<std::string> message_ids;
  {
    // The lease lives only in this block, so the connection goes back to the pool before the
    // manifest is hashed and the transaction runs.
    auto lease = co_await storage_->pool().acquire();
    if (!lease) co_return fail(lease.error());
    auto row = lease->connection().prepare("SELECT llm_provider_id, llm_account_id FROM chat_sessions WHERE id = ?");
    if (!row) co_return fail(row.error());
    if (auto bound = row->bind_text(1, item.chat_session_id); !bound) co_return fail(bound.error());
    auto found = row->step();
    if (!found) co_return fail(found.error());
    if (!*found) co_return fail(OrvaneError::storage(0, "chat session does not exist"));
    provider_id = row->column_optional_text(0);
    account_id = row->column_optional_text(1);

    // The session's own row is left out of the search, so repeating its migration does not look
    // like a clash.
    auto owner = lease->connection().prepare(
        "SELECT 1 FROM agent_sessions WHERE (runtime_session_path = ? OR runtime_session_id = ?) "
        "AND chat_session_id <> ? LIMIT 1");
    if (!owner) co_return fail(owner.error());
    // Bind positions count from 1, unlike the column numbers read above, and must follow the order
    // of the question marks in the query.
    for (auto [index, value] : {std::pair{1, &*item.runtime_session_path}, std::pair{2, &*item.runtime_session_id},
                                std::pair{3, &item.chat_session_id}})
      if (auto bound = owner->bind_text(index, *value); !bound) co_return fail(bound.error());
    auto taken = owner->step();
    if (!taken) co_return fail(taken.error());
    if (*taken) co_return false;

    // The order matters because messages are paired with the script's entries by position. The
    // rowid settles messages that share a timestamp.
    auto messages = lease->connection().prepare(
        "SELECT id FROM chat_messages WHERE session_id = ? AND role IN ('user', 'assistant') "
        "ORDER BY created_at ASC, rowid ASC");
    if (!messages) co_return fail(messages.error());
    if (auto bound = messages->bind_text(1, item.chat_session_id); !bound) co_return fail(bound.error());
    while (true) {
      auto step = messages->step();
      if (!step) co_return fail(step.error());
      if (!*step) break;
      message_ids.push_back(messages->column_text(0));
    }
  }
  // A message added or removed since the script read the chat would shift the pairing. Six
  // messages against five entries is refused here, and it also keeps the index into entry_ids
  // within range below.
  if (message_ids.size() != item.entry_ids.size())
    co_return fail(OrvaneError::runtime_unavailable("migrated Pi session projection count changed before commit"));

  // Derived from the chat session id alone, so a repeated migration arrives at the same id and the
  // insert below can ignore the existing row.
  const std::string agent_session_id = std::string(kMigratedPrefix) + util::sha256_hex(item.chat_session_id);
  auto root = runtime_resource_root();
  if (!root) co_return fail(root.error());
  auto snapshot = util::sha256_file_hex(*root / kManifestFile);
  if (!snapshot) co_return fail(snapshot.error());

  // One insert plus one update per message, so three messages make four statements. They share a
  // transaction so that a session row is not left without its message links.
  std::vector<Statement> statements;
  statements.push_back(
      {"INSERT OR IGNORE INTO agent_sessions (id, chat_session_id, runtime_session_id, runtime_session_path, "
       "working_directory, provider_id, account_id, runtime_package, runtime_version, resource_snapshot_hash, "
       "migration_status, status, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'migrated', 'ready', "
       "datetime('now'))",
       {agent_session_id, item.chat_session_id, *item.runtime_session_id, *item.runtime_session_path,
        item.working_directory, llm::provider::canonical_pi_provider_id(provider_id.value_or("orvane")),
        account_id ? json(*account_id) : json(nullptr), kRuntimePackage, product::kRuntimeVersion, *snapshot}});
  for (std::size_t i = 0; i < message_ids.size(); ++i) {
    // A message already linked to a different agent session keeps that link; one linked to this
    // session may be written again, which makes a repeat harmless.
    statements.push_back({"UPDATE chat_messages SET agent_session_id = ?, agent_entry_id = ? WHERE id = ? AND "
                          "session_id = ? AND (agent_session_id IS NULL OR agent_session_id = ?)",
                          {agent_session_id, item.entry_ids[i], message_ids[i], item.chat_session_id,
                           agent_session_id}});
  }
  auto written = co_await service::exec_transaction(*storage_, std::move(statements));
  if (!written) co_return fail(written.error());
  co_return true;
}

// The lock is held through the whole pass, so an overlapping caller waits and then finds the flag
// set instead of reconciling a second time.
runtime::Task<Result<void>> Preparation::reconcile_interrupted_runs() {
  auto guard = co_await runs_reconciled_lock_.lock();
  if (runs_reconciled_) co_return Result<void>{};
  std::vector<Statement> claimed_statements{claimed_session_reconciliation_statement()};
  // Claimed sessions are settled first, and an error here returns before the leases are looked at.
  if (auto claimed = co_await service::exec_transaction(*storage_, std::move(claimed_statements)); !claimed) co_return claimed;
  auto pass = co_await runs_.maintain_active_run_leases();
  // Set only after both steps succeed, so a failed pass is tried again at the next preparation.
  if (pass) runs_reconciled_ = true;
  co_return pass;
}

}  // namespace orvane::agent_runtime::service

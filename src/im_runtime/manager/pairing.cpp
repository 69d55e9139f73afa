// Pairing an account through the connector's setup process, the connection
// phases, allow-lists and the identity window, disconnection, resumption,
// the storage consent and the migration receipts.
// Every path that ends a pairing after the setup ran rewrites the
// configuration, so what the setup wrote in the clear never stays there.
#include <toml++/toml.h>

#include <fstream>
#include <sstream>

#include "im_runtime/bridge/agent_bridge.hpp"
#include "im_runtime/manager/accounts.hpp"
#include "im_runtime/manager/config_file.hpp"
#include "im_runtime/manager/manager.hpp"
#include "im_runtime/secret_store.hpp"
#include "logging/logger.hpp"
#include "platform/shell.hpp"
#include "runtime/timer.hpp"
#include "storage/engine.hpp"
#include "storage/query.hpp"
#include "util/compact_json.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace orvane::im_runtime::manager {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kPairingTarget = "orvane::im_runtime::manager";
// The time limit is also checked once per poll, so a setup can outlive it by about this much.
constexpr auto kSetupPoll = std::chrono::milliseconds(350);

// Leaves both QR fields unset; callers that want them fill them in afterwards.
ImConnectionStatus make_status(ImPlatform platform, ImConnectionPhase phase, std::optional<std::string> code) {
  ImConnectionStatus status;
  status.platform = platform;
  status.phase = phase;
  status.error_code = std::move(code);
  status.updated_at = util::now_rfc3339();
  return status;
}

// Waits for the setup process: the handle is held while sleeping between
// checks, so a disconnect waits at most one poll for it.
runtime::Task<Result<void>> wait_for_setup_child(std::shared_ptr<SetupChild> setup,
                                                 std::chrono::steady_clock::duration limit) {
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    // The guard lives for one round of the loop, sleep included. The gap between two rounds is
    // where a disconnect can take the handle and kill the child.
    auto held = co_await setup->lock.lock();
    // Three outcomes: an error when the process cannot be queried, an empty value while it still
    // runs, and an exit status once it has ended.
    auto ended = setup->child.try_wait();
    if (!ended) co_return fail(OrvaneError::runtime_unavailable("im_runtime_setup_process_failed"));
    // The exit is looked at before the time limit, so a setup that succeeded during the last sleep
    // still counts as a success even when the limit has just passed.
    if (*ended) {
      if ((*ended)->success()) co_return Result<void>{};
      co_return fail(OrvaneError::runtime_unavailable("im_runtime_setup_failed"));
    }
    if (std::chrono::steady_clock::now() - started > limit) {
      // Killed while the handle is still held, so nobody else acts on the child between the
      // decision and the kill.
      setup->child.kill();
      co_return fail(OrvaneError::runtime_unavailable("im_runtime_setup_timed_out"));
    }
    co_await runtime::sleep_for(kSetupPoll);
  }
}

}  // namespace

// ---- phases ----

runtime::Task<void> ImRuntimeManager::set_connection_phase(ImPlatform platform, ImConnectionPhase phase,
                                                           std::optional<std::string_view> code) {
  // The QR path survives only a change to WaitingForQr. Any other phase drops both path and image,
  // so a finished or failed pairing stops offering its code.
  std::optional<std::string> path;
  {
    auto guard = co_await statuses_lock_.read();
    auto it = statuses_.find(platform);
    if (it != statuses_.end() && phase == ImConnectionPhase::WaitingForQr) path = it->second.qr_image_path;
  }
  std::optional<std::string> url;
  if (path) {
    // The image is read between the two locks, so file access never holds up readers or writers of
    // the status map. An unreadable image leaves the field empty and does not stop the phase
    // change.
    auto made = qr_image_data_url(*path);
    if (made) url = std::move(*made);
  }
  ImConnectionStatus status = make_status(platform, phase, code ? std::optional<std::string>(*code) : std::nullopt);
  status.qr_image_data_url = std::move(url);
  status.qr_image_path = std::move(path);
  auto guard = co_await statuses_lock_.write();
  // Replaces the whole entry, so an earlier error code disappears unless the caller passes one
  // again.
  statuses_[platform] = std::move(status);
}

// Combines two sources. While a pairing is in progress the stored status answers; otherwise the
// phase is worked out afresh from the account row and the active processes, so it follows changes
// that never touched the status map.
runtime::Task<Result<ImConnectionStatus>> ImRuntimeManager::connection_status(ImPlatform platform) {
  if (auto stable = require_stable_platform(platform); !stable) co_return fail(stable.error());
  std::optional<ImConnectionStatus> stored;
  {
    auto guard = co_await statuses_lock_.read();
    if (auto it = statuses_.find(platform); it != statuses_.end()) stored = it->second;
  }
  // Both phases belong to a step still under way that the database cannot show. Stored
  // NeedsAuthorization, Connected and Disconnected are not returned this way: they fall through to
  // the projection below.
  if (stored && (stored->phase == ImConnectionPhase::Authorizing || stored->phase == ImConnectionPhase::Connecting))
    co_return *stored;
  if (stored && stored->phase == ImConnectionPhase::WaitingForQr) {
    // The setup process writes the image some time after it starts. Until then the file is missing
    // and the status goes back without a picture, which is no error; a caller can simply ask
    // again.
    if (!stored->qr_image_path) co_return *stored;
    auto url = qr_image_data_url(*stored->qr_image_path);
    if (!url) co_return fail(url.error());
    if (!*url) co_return *stored;
    // Only this local copy receives the picture. The map keeps the path, so each call reads the
    // file again and shows a code that the setup has since replaced.
    stored->qr_image_data_url = std::move(*url);
    stored->updated_at = util::now_rfc3339();
    co_return *stored;
  }
  auto runtime = co_await status();
  if (!runtime) co_return fail(runtime.error());
  auto accounts = co_await list_accounts();
  if (!accounts) co_return fail(accounts.error());
  // Points into `accounts`, which must therefore stay alive and unchanged until the code below has
  // been chosen.
  const ImAccountSummary* account = nullptr;
  // Rows of another provider for the same platform are passed over; finalize_setup deletes those
  // at the next successful pairing.
  for (const auto& candidate : *accounts)
    if (candidate.platform == platform && candidate.provider == kProvider) {
      account = &candidate;
      break;
    }
  bool served = false;
  for (const auto& process : runtime->active_processes) served = served || process.platform == platform;
  ImConnectionPhase phase = projected_connection_phase(account, served);
  std::optional<std::string> stored_code;
  if (stored) stored_code = stored->error_code;
  // A first pairing that failed keeps showing its code while there is no account.
  if (account == nullptr && stored && stored->phase == ImConnectionPhase::Failed && stored_code)
    phase = ImConnectionPhase::Failed;
  // A code is given only with the Failed phase. The most specific one wins: the account's own,
  // then the stored one, then the runtime's, and last a fixed fallback, so Failed never appears
  // without a code. With no account error, a stored "im_runtime_setup_timed_out" beats whatever
  // the runtime recorded.
  std::optional<std::string> code;
  if (phase == ImConnectionPhase::Failed) {
    if (account && account->last_error_code) code = account->last_error_code;
    else if (stored_code) code = stored_code;
    else if (runtime->last_error_code) code = runtime->last_error_code;
    else code = "im_runtime_process_not_running";
  }
  co_return make_status(platform, phase, std::move(code));
}

// ---- pairing ----

runtime::Task<Result<ImConnectionStatus>> ImRuntimeManager::connect(ImPlatform platform) {
  if (auto stable = require_stable_platform(platform); !stable) co_return fail(stable.error());
  if (auto refreshed = co_await refresh_credential_availability(); !refreshed) co_return fail(refreshed.error());
  // Held from the check to the registration: one platform never runs two setups.
  auto connecting = co_await connect_lock_.lock();
  bool running_setup = false;
  {
    auto map = co_await setups_lock_.lock();
    running_setup = setups_.contains(platform);
  }
  // A second connect joins the setup already under way instead of starting another. The connect
  // lock is given up first, since reading the status may touch files and the database and needs no
  // protection from it.
  if (running_setup) {
    connecting.release();
    co_return co_await connection_status(platform);
  }
  if (auto current = co_await ensure_official_runtime_current(); !current) co_return fail(current.error());
  // The connector is stopped before its configuration is rewritten and handed to the setup
  // process, which gets the same file through "--config". After a successful pairing,
  // open_identity_window starts the connector again.
  if (auto stopped = co_await stop_running_connector(); !stopped) co_return fail(stopped.error());
  std::optional<ImPlatform> none;
  if (auto written = co_await write_managed_config_for(none); !written) co_return fail(written.error());
  auto data = data_dir();
  if (!data) co_return fail(data.error());
  const fs::path qr = *data / (std::string(types::stored_name(platform)) + "-setup-qr.png");
  // Removes the image of an earlier pairing. Otherwise connection_status could show that old code
  // until the new setup has written its own.
  std::error_code ignored;
  fs::remove(qr, ignored);
  auto runtime = runtime_dir();
  if (!runtime) co_return fail(runtime.error());
  auto config = config_path();
  if (!config) co_return fail(config.error());
  auto env = co_await child_environment();
  if (!env) co_return fail(env.error());

  // The setup writes its picture to the same path that is stored in the status below, which is how
  // the two sides meet. Its output is discarded rather than piped, so there is nothing to drain.
  auto spec = connector_spec((*runtime / "cc-connect").string(),
                             {std::string(types::connector_name(platform)), "setup", "--project", "orvane",
                              "--config", config->string(), "--qr-image", qr.string()},
                             *data, std::move(*env), runtime::Stdio::Null);
  auto child = runtime::Child::spawn(services_.rt->executor(), spec);
  if (!child) co_return fail(OrvaneError::runtime_unavailable("im_runtime_setup_start_failed"));
  // Shared between the map and the background task. The task later compares this pointer with the
  // map's entry to learn whether the setup is still its own.
  auto setup = std::make_shared<SetupChild>(std::move(*child));
  {
    auto map = co_await setups_lock_.lock();
    setups_[platform] = setup;
  }
  // The waiting status is stored before the background task starts. In the other order a setup
  // that failed at once could have its Failed phase overwritten by WaitingForQr.
  ImConnectionStatus status = make_status(platform, ImConnectionPhase::WaitingForQr, std::nullopt);
  status.qr_image_path = qr.string();
  {
    auto guard = co_await statuses_lock_.write();
    statuses_[platform] = status;
  }
  connecting.release();
  auto self = shared_from_this();
  // The task receives its own reference to the manager, so the manager cannot be destroyed in the
  // middle of a pairing.
  services_.rt->spawn(run_pairing(std::move(self), platform, setup));
  co_return status;
}

// Sees one setup through to its end: wait for the process, take the setup out of the map, store
// the account, then open the identity window. Each failure ends up as a phase with a code, since
// nobody awaits this task for a result.
runtime::Task<void> ImRuntimeManager::run_pairing(std::shared_ptr<ImRuntimeManager> self, ImPlatform platform,
                                                  std::shared_ptr<SetupChild> setup) {
  auto waited = co_await wait_for_setup_child(setup, self->services_.limits.setup_timeout);
  bool own = false, stopped = false;
  {
    auto map = co_await self->setups_lock_.lock();
    auto it = self->setups_.find(platform);
    // Compares the pointer, not just the platform. After a disconnect and a new connect the map
    // holds another setup under the same key, and this task must neither erase it nor touch its
    // phase.
    own = it != self->setups_.end() && it->second == setup;
    if (own) self->setups_.erase(it);
    // Read under the map's lock, which guards the flag, and read even when the entry is gone,
    // because that is when it matters.
    stopped = setup->stopped;
  }
  if (!own) {
    // Disconnected or stopped meanwhile: no account comes back.
    co_await self->scrub_config();
    // After a stop the phase still has to be settled here. After a disconnect the flag is false
    // and the phase is left alone, since disconnect sets its own.
    if (stopped) {
      // The setup may have exited successfully just as it was stopped. There is then no error to
      // take a code from, so the general failure code stands in.
      std::string code = waited ? std::string("im_runtime_setup_failed") : waited.error().detail();
      co_await self->fail_stopped_setup(platform, std::move(code));
    }
    co_return;
  }
  // On every failed path the file is scrubbed before the phase shows the
  // failure, so whoever sees "failed" finds no entry left in the file.
  if (!waited) {
    std::string code = waited.error().detail();
    co_await self->scrub_config();
    co_await self->set_connection_phase(platform, ImConnectionPhase::Failed, code);
    co_return;
  }
  // Shown while the account is being stored and the connector started; connection_status returns
  // it as it stands during that time.
  co_await self->set_connection_phase(platform, ImConnectionPhase::Connecting, std::nullopt);
  if (auto finalized = co_await self->finalize_setup(platform); !finalized) {
    std::string code(finalized.error().diagnostic_category());
    co_await self->scrub_config();
    co_await self->set_connection_phase(platform, ImConnectionPhase::Failed, code);
    co_return;
  }
  // On success the window has already set NeedsAuthorization, so nothing follows. On failure the
  // account stored by finalize_setup remains, and begin_authorization can try again without a new
  // QR code.
  if (auto opened = co_await self->open_identity_window(platform); !opened) {
    std::string code = runtime_start_failure_code(opened.error());
    co_await self->scrub_config();
    co_await self->set_connection_phase(platform, ImConnectionPhase::Failed, code);
  }
}

runtime::Task<void> ImRuntimeManager::fail_stopped_setup(ImPlatform platform, std::string code) {
  // The map is held while the phase is replaced, so a setup that a later
  // connect registered keeps its own "waiting_for_qr"; a disconnect's phase
  // stays too.
  auto map = co_await setups_lock_.lock();
  if (setups_.contains(platform)) co_return;
  auto guard = co_await statuses_lock_.write();
  auto it = statuses_.find(platform);
  // Only a phase still waiting for the QR code is replaced. A missing entry is not created, and
  // any phase set in the meantime is kept.
  if (it == statuses_.end() || it->second.phase != ImConnectionPhase::WaitingForQr) co_return;
  it->second = make_status(platform, ImConnectionPhase::Failed, std::move(code));
}

// A failed rewrite is logged and not returned, so callers go on to report the error that brought
// them here. The empty platform means that no account is being authorized.
runtime::Task<void> ImRuntimeManager::scrub_config() {
  std::optional<ImPlatform> none;
  if (auto written = co_await write_managed_config_for(none); !written)
    logging::warn(kPairingTarget, "cc-connect 配置文件重写失败",
                  {{"operation", "im.runtime.cc_connect.config"},
                   {"error_category", written.error().diagnostic_category()}});
}

// Moves what the setup process wrote in the configuration into lasting storage. Private options go
// to the secret store and the others to the account row, then the file is generated anew. The
// secret is stored before the row, so a row never names a secret that was not saved.
runtime::Task<Result<void>> ImRuntimeManager::finalize_setup(ImPlatform platform) {
  auto path = config_path();
  if (!path) co_return fail(path.error());
  // A file that cannot be opened yields empty text, which parses as an empty table, so the parse
  // check does not catch it and the option lookup below has to deal with it.
  std::ifstream in(*path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  toml::table parsed;
  try {
    parsed = toml::parse(text.str());
  } catch (const toml::parse_error&) {
    // The parser reports bad input by throwing. It is turned into an error value here because
    // run_pairing handles only results, and the parser's message is dropped.
    co_return fail(OrvaneError::config("im_runtime_setup_config_invalid"));
  }
  auto options = find_platform_options(parsed, types::connector_name(platform));
  if (!options) co_return fail(options.error());
  auto split = split_platform_options(platform, **options);
  if (!split) co_return fail(split.error());
  const std::string reference = credential_ref(platform);
  // Named strings are moved into the call, in keeping with the class's rule against temporary
  // strings as coroutine arguments. `reference` stays intact because the availability set and the
  // account row need it below.
  std::string secret_ref = reference;
  std::string secret_text = util::compact_json(split->second);
  if (auto stored = co_await services_.secrets->set(std::move(secret_ref), std::move(secret_text)); !stored)
    co_return fail(stored.error());
  {
    auto guard = co_await missing_lock_.write();
    // The reference now has a secret, so it leaves the cached set of missing ones at once instead
    // of at the next refresh. While the set has no value yet there is nothing to correct.
    if (missing_) missing_->erase(reference);
  }
  // The id depends only on the platform, so pairing again updates the same row. config_json is
  // replaced, not merged: an allow-list saved earlier survives only if the new options contain
  // one. The old error code is cleared.
  constexpr std::string_view kUpsert =
      "INSERT INTO im_accounts (id, platform, provider, display_name_masked, config_json, credential_ref, status, "
      "last_connected_at, last_error_code, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, 'connected', datetime('now'), NULL, datetime('now')) "
      "ON CONFLICT(id) DO UPDATE SET platform = excluded.platform, provider = excluded.provider, "
      "display_name_masked = excluded.display_name_masked, config_json = excluded.config_json, "
      "credential_ref = excluded.credential_ref, status = excluded.status, "
      "last_connected_at = excluded.last_connected_at, last_error_code = NULL, updated_at = excluded.updated_at";
  std::string sql(kUpsert);
  // Must follow the order of the six placeholders; the status and both times are literals in the
  // statement. The display name is a fixed label per platform and carries nothing from the paired
  // account.
  std::vector<json> params{json(cc_account_id(platform)), json(types::stored_name(platform)), json(kProvider),
                           json(platform == ImPlatform::WeChat ? "微信" : "飞书"), json(util::compact_json(split->first)),
                           json(reference)};
  if (auto upserted = co_await exec_write(std::move(sql), std::move(params)); !upserted)
    co_return fail(upserted.error());

  constexpr std::string_view kLegacy =
      "SELECT id, credential_ref FROM im_accounts WHERE platform = ? AND provider <> ?";
  std::vector<json> legacy_params{json(types::stored_name(platform)), json(kProvider)};
  auto legacy = co_await storage::query_rows(services_.storage->pool(), kLegacy, std::move(legacy_params),
                                             [](storage::sqlite::Statement& s) { return s.column_optional_text(1); });
  if (!legacy) co_return fail(OrvaneError::storage(0, legacy.error().display()));
  // Secrets of the platform's other providers go before their rows. If a removal fails, the rows
  // stay and still name what is left, so the next pairing finds them again. Rows without a
  // reference have nothing to remove.
  for (auto& legacy_ref : *legacy) {
    if (!legacy_ref) continue;
    std::string removing = *legacy_ref;
    if (auto removed = co_await services_.secrets->remove(std::move(removing)); !removed) co_return fail(removed.error());
  }
  std::string delete_sql = "DELETE FROM im_accounts WHERE platform = ? AND provider <> ?";
  std::vector<json> delete_params{json(types::stored_name(platform)), json(kProvider)};
  if (auto deleted = co_await exec_write(std::move(delete_sql), std::move(delete_params)); !deleted)
    co_return fail(deleted.error());
  std::optional<ImPlatform> none;
  // This rewrite decides the method's result, so a pairing counts as failed if it cannot be
  // written, although the account is already stored.
  co_return co_await write_managed_config_for(none);
}

runtime::Task<Result<ImAccountSummary>> ImRuntimeManager::connected_account(ImPlatform platform) {
  auto accounts = co_await list_accounts();
  if (!accounts) co_return fail(accounts.error());
  // All four conditions must hold. A row that exists but is not marked connected, or is not
  // configured, is reported just like a missing one.
  for (auto& account : *accounts)
    if (account.platform == platform && account.provider == kProvider && account.status == "connected" &&
        account.configured)
      co_return std::move(account);
  co_return fail(OrvaneError::config("im_runtime_account_not_connected"));
}

// Restarts the connector with a window mark so that a user's identity can be obtained, and arms a
// timer to close it. The account is checked first, so a platform without one does not interrupt
// the running connector.
runtime::Task<Result<void>> ImRuntimeManager::open_identity_window(ImPlatform platform) {
  if (auto account = co_await connected_account(platform); !account) co_return fail(account.error());
  if (auto stopped = co_await stop_running_connector(); !stopped) co_return fail(stopped.error());
  // The fresh id tells this window from a later one for the same platform. `window` is copied for
  // the start because the timer needs the same id.
  IdentityWindow window{platform, util::new_uuid_v4()};
  std::optional<IdentityWindow> opening = window;
  if (auto started = co_await start_inner(std::move(opening)); !started) co_return fail(started.error());
  co_await set_connection_phase(platform, ImConnectionPhase::NeedsAuthorization, std::nullopt);
  auto self = shared_from_this();
  // The timer is armed only after a successful start, so a failed one leaves no expiry behind.
  services_.rt->spawn(run_window_expiry(std::move(self), std::move(window)));
  co_return Result<void>{};
}

runtime::Task<Result<ImConnectionStatus>> ImRuntimeManager::begin_authorization(ImPlatform platform) {
  if (auto stable = require_stable_platform(platform); !stable) co_return fail(stable.error());
  if (auto refreshed = co_await refresh_credential_availability(); !refreshed) co_return fail(refreshed.error());
  if (auto current = co_await ensure_official_runtime_current(); !current) co_return fail(current.error());
  auto account = co_await connected_account(platform);
  if (!account) co_return fail(account.error());
  // An account that already has an allow-list needs no window, so the running connector is left
  // alone and only the status is returned.
  if (!account_has_allow_from(*account)) {
    if (auto opened = co_await open_identity_window(platform); !opened) co_return fail(opened.error());
  }
  co_return co_await connection_status(platform);
}

runtime::Task<void> ImRuntimeManager::run_window_expiry(std::shared_ptr<ImRuntimeManager> self, IdentityWindow window) {
  co_await runtime::sleep_for(self->services_.limits.identity_window);
  co_await self->expire_authorization_window(std::move(window));
}

runtime::Task<void> ImRuntimeManager::expire_authorization_window(IdentityWindow window) {
  bool current = false;
  {
    auto slot = co_await slot_lock_.lock();
    // Ends at once if the connector is down or serves another window. With the default 300 s, a
    // window opened at 0 s and replaced at 200 s has its timer fire at 300 s, find a different id
    // and do nothing; the second timer closes the newer one at 500 s.
    current = slot_ && slot_->window && slot_->window->platform == window.platform && slot_->window->id == window.id;
  }
  if (!current) co_return;
  auto failed = [](const OrvaneError& error) {
    logging::warn(kPairingTarget, "cc-connect 身份获取窗口关闭失败",
                  {{"operation", "im.runtime.cc_connect.authorization_expire"},
                   {"error_category", error.diagnostic_category()}});
  };
  auto accounts = co_await list_accounts();
  if (!accounts) co_return failed(accounts.error());
  // An allow-list saved in the meantime means the window has served its purpose, so the connector
  // keeps running.
  for (const auto& account : *accounts)
    if (account.platform == window.platform && account.provider == kProvider && account.status == "connected" &&
        account_has_allow_from(account))
      co_return;
  if (auto stopped = co_await stop(); !stopped) co_return failed(stopped.error());
  auto authorized = co_await has_authorized_accounts();
  if (!authorized) co_return failed(authorized.error());
  // Stopping ended the one connector that serves all accounts. If any account is authorized, it is
  // started again, this time without a window.
  if (*authorized) {
    if (auto refreshed = co_await refresh_credential_availability(); !refreshed) co_return failed(refreshed.error());
    if (auto started = co_await start_with_current_credential_availability(); !started)
      co_return failed(started.error());
  }
  co_await set_connection_phase(window.platform, ImConnectionPhase::NeedsAuthorization, std::nullopt);
}

// ---- allow-list, disconnect, resume ----

runtime::Task<Result<ImConnectionStatus>> ImRuntimeManager::set_allow_from(ImPlatform platform, std::string user_id) {
  if (auto stable = require_stable_platform(platform); !stable) co_return fail(stable.error());
  if (auto refreshed = co_await refresh_credential_availability(); !refreshed) co_return fail(refreshed.error());
  // Checked before the connector is stopped, so a malformed id costs no interruption.
  auto identity = validate_allow_from_user_id(user_id);
  if (!identity) co_return fail(identity.error());
  auto account = co_await connected_account(platform);
  if (!account) co_return fail(account.error());
  // Anything but an object is replaced by an empty one, since setting a key on an array, string or
  // number would throw. Existing keys stay, apart from "allow_from", which is overwritten rather
  // than extended.
  json config = account->config.is_object() ? account->config : json::object();
  config["allow_from"] = *identity;
  // The order matters: stop, save the row, rewrite the file, start. The connector that comes up
  // last then finds a configuration written after the change.
  if (auto stopped = co_await stop_running_connector(); !stopped) co_return fail(stopped.error());
  std::string sql =
      "UPDATE im_accounts\nSET config_json = ?, last_error_code = NULL, updated_at = datetime('now')\n"
      "WHERE id = ? AND provider = ?";
  std::vector<json> params{json(util::compact_json(config)), json(cc_account_id(platform)), json(kProvider)};
  if (auto written = co_await exec_write(std::move(sql), std::move(params)); !written) co_return fail(written.error());
  std::optional<ImPlatform> none;
  if (auto rewritten = co_await write_managed_config_for(none); !rewritten) co_return fail(rewritten.error());
  if (auto started = co_await start(); !started) co_return fail(started.error());
  co_await set_connection_phase(platform, ImConnectionPhase::Connected, std::nullopt);
  // The answer is worked out from the account and the processes, so it can differ from the
  // Connected phase just stored.
  co_return co_await connection_status(platform);
}

// Also works for a platform that was never paired: no setup, no row and no secret simply leave
// less to remove.
runtime::Task<Result<ImConnectionStatus>> ImRuntimeManager::disconnect(ImPlatform platform) {
  if (auto stable = require_stable_platform(platform); !stable) co_return fail(stable.error());
  {
    auto map = co_await setups_lock_.lock();
    auto it = setups_.find(platform);
    if (it != setups_.end()) {
      // This copy keeps the setup alive once its entry is erased, which would otherwise leave the
      // iterator as the only way to it.
      auto setup = it->second;
      setups_.erase(it);
      // The map stays locked while this waits, at most about one 350 ms poll. With the entry
      // already erased, run_pairing sees after the kill that the setup is no longer its own and
      // stores no account.
      auto held = co_await setup->lock.lock();
      setup->child.kill();
    }
  }
  if (auto stopped = co_await stop_running_connector(); !stopped) co_return fail(stopped.error());
  const std::string id = cc_account_id(platform);
  constexpr std::string_view kSelect = "SELECT credential_ref FROM im_accounts WHERE id = ?";
  std::vector<json> select_params{json(id)};
  auto refs = co_await storage::query_rows(services_.storage->pool(), kSelect, std::move(select_params),
                                           [](storage::sqlite::Statement& s) { return s.column_optional_text(0); });
  if (!refs) co_return fail(OrvaneError::storage(0, refs.error().display()));
  // The account's own entry goes too: a finalisation that stored the secret
  // but not the row leaves it there under that name.
  std::vector<std::string> references{credential_ref(platform)};
  // The row's own reference is added only when it differs from the standard one, so the same
  // secret is not removed twice.
  if (!refs->empty() && refs->front() && *refs->front() != references.front()) references.push_back(*refs->front());
  // The secrets go first: a failed deletion keeps the row, so no secret is
  // ever left without its account.
  for (const auto& reference : references) {
    std::string removing = reference;
    if (auto removed = co_await services_.secrets->remove(std::move(removing)); !removed)
      co_return fail(removed.error());
  }
  std::string sql = "DELETE FROM im_accounts WHERE id = ?";
  std::vector<json> params{json(id)};
  if (auto deleted = co_await exec_write(std::move(sql), std::move(params)); !deleted) co_return fail(deleted.error());
  {
    auto guard = co_await missing_lock_.write();
    // Neither reference belongs to an account any more, so neither may go on counting as a missing
    // credential.
    if (missing_)
      for (const auto& reference : references) missing_->erase(reference);
  }
  std::optional<ImPlatform> none;
  if (auto written = co_await write_managed_config_for(none); !written) co_return fail(written.error());
  auto authorized = co_await has_authorized_accounts();
  if (!authorized) co_return fail(authorized.error());
  // Other accounts lost their connector too when it was stopped above, so it comes back if any of
  // them is authorized.
  if (*authorized) {
    if (auto started = co_await start(); !started) co_return fail(started.error());
  }
  ImConnectionStatus status = make_status(platform, ImConnectionPhase::Disconnected, std::nullopt);
  {
    auto guard = co_await statuses_lock_.write();
    // Written directly as the last step, replacing whatever an earlier pairing left, a failure
    // code included.
    statuses_[platform] = status;
  }
  co_return status;
}

runtime::Task<Result<std::vector<ImProcessStatus>>> ImRuntimeManager::resume_connected_accounts() {
  if (auto refreshed = co_await refresh_credential_availability(); !refreshed) co_return fail(refreshed.error());
  std::optional<ImPlatform> none;
  if (auto written = co_await write_managed_config_for(none); !written) co_return fail(written.error());
  auto authorized = co_await has_authorized_accounts();
  if (!authorized) co_return fail(authorized.error());
  if (!*authorized) {
    // With no authorized account there is nothing to run. The stopped state is recorded without an
    // error code, and the empty list counts as success.
    if (auto recorded = co_await persist_runtime_state("installed", "stopped", std::nullopt); !recorded)
      co_return fail(recorded.error());
    co_return std::vector<ImProcessStatus>{};
  }
  (void)co_await start_with_current_credential_availability();
  // The start's result is dropped on purpose: a connector that does not come up is no error of
  // this call. The status shows what actually runs, so a failed start appears as a process missing
  // from the list.
  auto now = co_await status();
  if (!now) co_return fail(now.error());
  co_return std::move(now->active_processes);
}

// ---- consent and receipts ----

runtime::Task<Result<types::ImStorageConsent>> ImRuntimeManager::storage_consent() {
  constexpr std::string_view kSql =
      "SELECT raw_message_storage_enabled, retention_days FROM im_storage_consent WHERE id = 'local'";
  std::vector<json> params;
  auto rows = co_await storage::query_rows(services_.storage->pool(), kSql, std::move(params),
                                           [](storage::sqlite::Statement& s) {
                                             types::ImStorageConsent consent;
                                             consent.raw_message_storage_enabled = s.column_int64(0) != 0;
                                             // A NULL retention stays an empty optional and is not
                                             // read as 0 days.
                                             if (!s.column_is_null(1)) consent.retention_days = s.column_int64(1);
                                             return consent;
                                           });
  if (!rows) co_return fail(OrvaneError::storage(0, rows.error().display()));
  // The table holds its settings in one fixed row. If it is missing, that is an error, and no
  // default consent is assumed.
  if (rows->empty()) co_return fail(OrvaneError::storage(0, "im_storage_consent row missing"));
  co_return rows->front();
}

runtime::Task<Result<void>> ImRuntimeManager::set_storage_consent(types::ImStorageConsent consent) {
  // Accepts 7, 30 or 90 days, or no value at all; 0 and 14, for example, are refused before
  // anything is written.
  if (consent.retention_days && *consent.retention_days != 7 && *consent.retention_days != 30 &&
      *consent.retention_days != 90)
    co_return fail(OrvaneError::invalid_input("im_retention_invalid"));
  std::string sql =
      "UPDATE im_storage_consent SET raw_message_storage_enabled = ?, retention_days = ?, "
      "updated_at = datetime('now') WHERE id = 'local'";
  // Mirrors storage_consent: the flag is stored as 1 or 0 and an absent retention as NULL, so both
  // read back unchanged.
  std::vector<json> params{json(consent.raw_message_storage_enabled ? 1 : 0),
                           consent.retention_days ? json(*consent.retention_days) : json(nullptr)};
  co_return co_await exec_write(std::move(sql), std::move(params));
}

runtime::Task<Result<std::vector<types::ImMigrationReceipt>>> ImRuntimeManager::migration_receipts() {
  constexpr std::string_view kSql =
      "SELECT id, source, account_count, thread_count, message_event_count, outbox_count, requires_rebind, "
      "created_at FROM im_migration_receipts ORDER BY created_at DESC";
  std::vector<json> params;
  auto rows = co_await storage::query_rows(services_.storage->pool(), kSql, std::move(params),
                                           [](storage::sqlite::Statement& s) {
                                             // Columns are read by position, so these indexes must
                                             // change together with the SELECT list. The newest
                                             // receipt comes first, and an empty table gives an
                                             // empty list.
                                             types::ImMigrationReceipt receipt;
                                             receipt.id = s.column_text(0);
                                             receipt.source = s.column_text(1);
                                             receipt.account_count = s.column_int64(2);
                                             receipt.thread_count = s.column_int64(3);
                                             receipt.message_event_count = s.column_int64(4);
                                             receipt.outbox_count = s.column_int64(5);
                                             receipt.requires_rebind = s.column_int64(6) != 0;
                                             receipt.created_at = s.column_text(7);
                                             return receipt;
                                           });
  if (!rows) co_return fail(OrvaneError::storage(0, rows.error().display()));
  co_return std::move(*rows);
}

}  // namespace orvane::im_runtime::manager

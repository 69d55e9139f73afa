// The market sync: the head commit of "main" of the upstream repository from
// GitHub's REST API (conditional on the stored ETag), the repository archive
// of that commit only when it changed, parsed on the blocking pool and stored
// as the snapshot. A sync never loses a good snapshot: with one on disk, a
// failed check, download or parse answers it with the failure as a warning.
// Callers hold market_sync_lock. The background task runs a pass at start and
// then one a period after the end of each pass, for the life of the process.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "http/fwd.hpp"
#include "platform/fwd.hpp"
#include "plugin_market/records.hpp"
#include "runtime/runtime.hpp"

namespace orvane::plugin_market {

inline constexpr std::chrono::seconds kMarketSyncPeriod{86'400};

runtime::Task<Outcome<PluginMarketSyncResult>> sync_market_impl(runtime::Runtime& rt, std::filesystem::path data_dir,
                                                                bool force);

// The tarball of `commit`, redirects followed, within 209,715,200 bytes.
runtime::Task<Outcome<std::string>> download_repository_archive(http::Client& client, std::string commit);
// The same within a whole-request time-out of its own.
runtime::Task<Outcome<std::string>> download_repository_archive(http::Client& client, std::string commit,
                                                                std::chrono::milliseconds timeout);

// One background pass: the data directory, the lock, an unforced sync.
runtime::Task<Outcome<PluginMarketSyncResult>> plugin_market_sync_if_stale(const platform::Shell& app,
                                                                           runtime::Runtime& rt);

// Passes for ever, each outcome logged under "desktop.plugin_market.periodic_sync".
void spawn_periodic_market_sync(const platform::Shell& app, runtime::Runtime& rt,
                                std::chrono::milliseconds period = kMarketSyncPeriod);

}  // namespace orvane::plugin_market

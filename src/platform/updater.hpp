// The shell's updater on Linux: reads the update feed, downloads the package
// of this platform with progress, and verifies its minisign signature before
// the download counts as done. The feed is unsigned, so only a version
// strictly newer than the running one is offered, its package must come over
// HTTPS, and install later takes exactly the bytes verified here. Plain http
// is admitted only to 127.0.0.1 and only when the test setting asks for it.
//
// Feed ("<endpoint>" is the whole URL of "latest.json"):
//   {"version": "0.6.0", "notes": "...", "pub_date": "2026-12-01T00:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://.../orvane.tar.gz",
//                                   "signature": "<base64 of the .minisig text>"}}}
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/fwd.hpp"
#include "runtime/runtime.hpp"

namespace orvane::platform::updater {

inline constexpr std::string_view kPlatform = "linux-x86_64";

struct Settings {
  std::vector<std::string> endpoints;  // tried in order
  std::string pubkey;                  // base64 of a minisign public key file
  bool allow_loopback_http = false;    // tests only
};

// The built-in settings with the test overrides of the environment applied:
// ORVANE_UPDATER_ENDPOINTS (comma-separated feed URLs), ORVANE_UPDATER_PUBKEY
// and ORVANE_UPDATER_ALLOW_LOOPBACK_HTTP=1.
Settings settings_from_env(Settings built_in);

// Semantic-version order, pre-releases before their release; nullopt when
// either text is no version.
std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b);

// True for https URLs, and for http://127.0.0.1 when `allow_loopback_http`.
bool admitted_url(std::string_view url, bool allow_loopback_http);

struct Update {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // the .minisig text
};

// The update a feed offers over `running`, none when nothing is newer.
std::expected<std::optional<Update>, std::string> read_feed(std::string_view body, std::string_view running,
                                                            bool allow_loopback_http);

enum class DownloadEventKind { Started, Progress, Finished };
struct DownloadEvent {
  DownloadEventKind kind;
  std::optional<std::uint64_t> length;  // Started: content length; Progress: chunk length
};

enum class Step { Check, Download, Verify, Install };
struct Failure {
  Step step;
  std::string detail;  // for the log; never shown on the page
};

class Updater {
 public:
  Updater(Settings settings, std::string running_version, std::shared_ptr<http::Client> client);

  // Asks the endpoints in order; the first valid feed decides. Remembers the
  // update found (or forgets the last one) for the download.
  runtime::Task<std::expected<std::optional<Update>, Failure>> check();
  // Downloads the remembered update; completes only once its signature
  // verified. Events come in order from the awaiting task.
  runtime::Task<std::expected<void, Failure>> download(std::function<void(const DownloadEvent&)> on_event);
  std::string_view running_version() const { return running_version_; }
  // The verified package bytes, taken once; none before a verified download.
  std::optional<std::string> take_verified_package();

 private:
  Settings settings_;
  std::string running_version_;
  std::shared_ptr<http::Client> client_;
  std::mutex mutex_;
  std::optional<Update> checked_;
  std::optional<std::string> verified_;
};

}  // namespace orvane::platform::updater

// The local HTML workflow runtime: one per process, started by the setup
// hook. It serves exported workflow pages opened in an outside browser over
// HTTP on 127.0.0.1. The access token is its one gate: kept 0600 in a 0700
// folder, compared in constant time, and never logged or reported; only the
// exported pages carry it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/server.hpp"
#include "platform/fwd.hpp"
#include "runtime/runtime.hpp"
#include "workflow_html_runtime/package.hpp"
#include "workflow_html_runtime/steps.hpp"

namespace orvane::workflow_html_runtime {

inline constexpr std::uint16_t kDefaultRuntimePort = 38417;
inline constexpr std::string_view kRuntimeHost = "127.0.0.1";

// ORVANE_WORKFLOW_HTML_RUNTIME_PORT as an unsigned 16-bit decimal (one "+"
// allowed), else 38417. 0 lets the system choose; the status then names the
// port the listener got.
std::uint16_t runtime_port();
// The token file's trimmed text, or a new UUID written in its place.
Result<std::string> runtime_token(const platform::Shell& shell);
bool token_matches(std::string_view presented, std::string_view token);

struct WorkflowHtmlRuntimeStatus {
  bool available = false;
  std::string host;
  std::uint16_t port = 0;
  std::string base_url;
  std::optional<std::string> error;
};
OrderedJson to_json(const WorkflowHtmlRuntimeStatus& status);

class WorkflowHtmlRuntimeState : public std::enable_shared_from_this<WorkflowHtmlRuntimeState> {
 public:
  WorkflowHtmlRuntimeState(std::string token, std::uint16_t port)
      : token_(std::move(token)), port_(std::make_shared<std::atomic<std::uint16_t>>(port)) {}

  // Reads the port and the token and spawns the server task; the listener is
  // bound later by that task.
  static Result<std::shared_ptr<WorkflowHtmlRuntimeState>> start(platform::Shell& shell, runtime::Runtime& runtime);

  WorkflowHtmlRuntimeStatus status() const;
  std::string base_url() const;
  std::uint16_t port() const { return port_->load(); }
  const std::string& token() const { return token_; }

  static runtime::Task<void> run_server(platform::Shell& shell, std::shared_ptr<WorkflowHtmlRuntimeState> state);
  Result<WorkflowHtmlPackageExportResult> export_package(const platform::Shell& shell,
                                                         const WorkflowHtmlPackageExportRequest& request) const;

 private:
  void set_bound(std::optional<std::string> error, std::unique_ptr<http::Server> server = nullptr);

  const std::string token_;
  // The configured port until the listener is bound, then the bound one (a
  // configured 0 gets its port from the system).
  const std::shared_ptr<std::atomic<std::uint16_t>> port_;
  mutable std::mutex mutex_;
  bool available_ = false;
  std::optional<std::string> error_;
  std::unique_ptr<http::Server> server_;  // under the mutex; serves until the state goes
};

// What a connection needs of the runtime, fixed at start. A connection holds
// this and no handle on the runtime state: the state owns the server, which
// must never be destroyed from inside a connection's unwinding.
struct RuntimeEndpoint {
  std::string token;
  std::shared_ptr<const std::atomic<std::uint16_t>> port;
};

// Serves one connection: reads, routes and answers once (the server then
// closes it). A request that is too large, has no readable head, does not
// arrive within its deadlines or has an execute body that is not JSON gets no
// answer; the error is returned.
runtime::Task<Result<void>> handle_http_request(http::Connection& connection, platform::Shell& shell,
                                                const RuntimeEndpoint& endpoint);

// Runs a registered package's step once the header's token matches the runtime's.
runtime::Task<Result<WorkflowHtmlExecuteResponse>> execute_step(const platform::Shell& shell,
                                                                const RuntimeEndpoint& endpoint,
                                                                std::string header_token,
                                                                WorkflowHtmlExecuteRequest request);

}  // namespace orvane::workflow_html_runtime

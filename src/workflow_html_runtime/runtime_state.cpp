/*
 * Serves HTTP for the exported workflow pages: a health answer, and an endpoint that runs one
 * workflow step for a caller holding the runtime token. Starting reads the port and the token,
 * then spawns a task that starts the server and records the outcome under the state's mutex. Each
 * connection is read, parsed, routed and answered in turn, and failures that yield no response end
 * in the log. The port sits behind a shared pointer, so the handlers and the status see the bound
 * port once it is known.
 */
#include "workflow_html_runtime/runtime_state.hpp"

#include <boost/asio/this_coro.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "chat/text.hpp"
#include "logging/logger.hpp"
#include "platform/shell.hpp"
#include "util/json_record.hpp"
#include "util/system_error.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"
#include "workflow_html_runtime/http.hpp"

namespace orvane::workflow_html_runtime {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::string base_url_of(std::uint16_t port) { return fmt::format("http://{}:{}", kRuntimeHost, port); }

OrvaneError errno_error(const fs::path& path) {
  return OrvaneError::io(util::last_system_error(), path.string());
}

// An existing token file, read without following a link and narrowed to 0600.
std::optional<std::string> read_token_file(const fs::path& path) {
  // A link in the last path component makes the open fail. The caller then treats the token as
  // absent and has a new file written in its place.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::string text;
  // The check, the mode change and the read all use the open descriptor, so they concern the same
  // file even if the path is replaced meanwhile. Anything but a regular file leaves the text empty
  // and counts as no token.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    // 077 covers the group and other bits: mode 0644 gives 044 and is narrowed, 0600 gives 0 and
    // is left alone.
    if ((info.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!util::is_valid_utf8(text)) return std::nullopt;
  auto trimmed = chat::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Result<void> write_token_file(const fs::path& path, std::string_view token) {
  // Replaced, never written through: whatever stood there (a link too) goes first.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errno_error(path));
  // O_EXCL makes the open fail if something has reappeared at the path since the unlink. Passing
  // 0600 at creation means the file is at no time open to other users.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno_error(path));
  std::size_t written = 0;
  // A write may take only part of the data, so the loop goes on from the first unwritten byte.
  while (written < token.size()) {
    auto n = ::write(fd, token.data() + written, token.size() - written);
    if (n <= 0) {
      // Taken before the close, which may change errno.
      auto error = errno_error(path);
      ::close(fd);
      return fail(error);
    }
    written += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return fail(errno_error(path));
  return {};
}

// A browser sends its request at once; one that stays silent, or sends it a
// byte at a time, gives its place up to the others.
constexpr http::ServerOptions kServing{.read_timeout = std::chrono::seconds(30),
                                       .idle_timeout = std::chrono::seconds(10),
                                       .max_connections = 64};

// The endpoint is taken by value so that the coroutine owns it across suspensions; the token
// reference below points into that copy. A failure is logged and not passed on, so it ends with
// this connection.
runtime::Task<void> serve_connection(http::Connection& connection, platform::Shell& shell,
                                     RuntimeEndpoint endpoint) {
  const std::string& token = endpoint.token;
  auto served = co_await handle_http_request(connection, shell, endpoint);
  if (served) co_return;
  // A JSON reader's message may quote the body, which can hold the token.
  std::string text = served.error().display();
  // The empty check keeps the loop finite, because an empty search text is found at position 0
  // every time.
  for (auto at = text.find(token); !token.empty() && at != std::string::npos; at = text.find(token))
    text.replace(at, token.size(), "[REDACTED]");
  logging::warn("orvane::workflow_html_runtime", "HTML 工作流 Runtime 请求处理失败", {{"error", text}});
}

// Has two ways to fail. An unreadable body gives a failed Result, which ends in the log, while a
// step that fails becomes an error response the page can show.
runtime::Task<Result<HttpResponse>> route(const ParsedHttpRequest& request, platform::Shell& shell,
                                          const RuntimeEndpoint& endpoint) {
  // Answered without a token, so the page can test the connection on load.
  if (request.method == "GET" && request.path == "/health")
    co_return HttpResponse::ok(Json{{"available", true}, {"base_url", base_url_of(endpoint.port->load())}});
  // The page's JSON content type and custom header make a browser send a preflight request first.
  // That request does not carry the token, so it has to be answered before the token check.
  if (request.method == "OPTIONS") co_return HttpResponse::ok(Json{{"ok", true}});
  if (request.method != "POST" || request.path != "/api/execute") co_return HttpResponse::not_found();

  std::string token = request.header("x-orvane-workflow-token").value_or("");
  // Comes before the parsing, so a body is not looked at unless the header matches. A missing
  // header was read as an empty string and fails here.
  if (!token_matches(token, endpoint.token)) co_return HttpResponse::forbidden("Runtime token 不匹配");
  Json body;
  try {
    body = Json::parse(request.body);
  } catch (const Json::exception& e) {
    co_return fail(OrvaneError::invalid_input(std::string("请求 JSON 不合法: ") + e.what()));
  }
  auto execute = read_execute_request(body);
  if (!execute) co_return fail(OrvaneError::invalid_input("请求 JSON 不合法: " + execute.error().detail()));
  auto response = co_await execute_step(shell, endpoint, std::move(token), std::move(*execute));
  if (!response) co_return HttpResponse::error(response.error().display());
  co_return HttpResponse::ok(to_json(*response));
}

}  // namespace

// Falls back to the default unless the whole text is a number that fits 16 bits: "+8080" gives
// 8080, while "70000", "80a" and "" give the default. The plus sign is removed by hand because
// from_chars does not accept one. "0" is returned as 0, which asks the system for a free port.
std::uint16_t runtime_port() {
  const char* raw = std::getenv("ORVANE_WORKFLOW_HTML_RUNTIME_PORT");
  if (raw == nullptr) return kDefaultRuntimePort;
  std::string_view text(raw);
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return kDefaultRuntimePort;
  return port;
}

// Reuses the stored token when there is one. Exported pages carry the token in their text, so a
// new one would make the runtime refuse every page exported before.
Result<std::string> runtime_token(const platform::Shell& shell) {
  auto data_dir = shell.app_data_dir();
  if (!data_dir) return fail(OrvaneError::other("无法获取 HTML Runtime token 目录: " + data_dir.error()));
  const auto dir = *data_dir / "workflow-html-runtime";
  const auto path = dir / "token";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(OrvaneError::io(ec, dir.string()));
  // Set on every call, because create_directories leaves the mode of an existing directory as it
  // is.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return fail(OrvaneError::io(ec, dir.string()));
  if (auto existing = read_token_file(path)) return *existing;
  auto token = util::new_uuid_v4();
  if (auto written = write_token_file(path, token); !written) return fail(written.error());
  return token;
}

// The lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both
// sides. Its running time does not depend on where the contents differ.
bool token_matches(std::string_view presented, std::string_view token) {
  return presented.size() == token.size() && CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
}

BOOST_DESCRIBE_STRUCT(WorkflowHtmlRuntimeStatus, (), (available, host, port, base_url, error))

OrderedJson to_json(const WorkflowHtmlRuntimeStatus& status) { return util::record_json(status, util::JsonKeys::Snake); }

// Returns once the server task is spawned, without waiting for the port to be bound. A failed bind
// therefore shows up in status(), not in this Result. The shell is held by reference and must
// outlive the server.
Result<std::shared_ptr<WorkflowHtmlRuntimeState>> WorkflowHtmlRuntimeState::start(platform::Shell& shell,
                                                                                  runtime::Runtime& runtime) {
  const auto port = runtime_port();
  auto token = runtime_token(shell);
  if (!token) return fail(token.error());
  auto state = std::make_shared<WorkflowHtmlRuntimeState>(std::move(*token), port);
  runtime.spawn(run_server(shell, state));
  return state;
}

// Takes the lock so that availability, error and port come from the same set_bound call.
WorkflowHtmlRuntimeStatus WorkflowHtmlRuntimeState::status() const {
  std::lock_guard lock(mutex_);
  const auto port = port_->load();
  return {available_, std::string(kRuntimeHost), port, base_url_of(port), error_};
}

std::string WorkflowHtmlRuntimeState::base_url() const { return base_url_of(port_->load()); }

// Records the result of starting the server: no error means available. The port is stored before
// the server is moved from, and it matters when the configured port was 0. Without a server the
// configured port stays.
void WorkflowHtmlRuntimeState::set_bound(std::optional<std::string> error, std::unique_ptr<http::Server> server) {
  std::lock_guard lock(mutex_);
  available_ = !error;
  error_ = std::move(error);
  if (server) port_->store(server->port());
  server_ = std::move(server);
}

runtime::Task<void> WorkflowHtmlRuntimeState::run_server(platform::Shell& shell,
                                                         std::shared_ptr<WorkflowHtmlRuntimeState> state) {
  auto serving = kServing;
  serving.port = state->port_->load();
  // Copies the token but shares the port, so a request handled after binding sees the real port
  // although this object was made earlier.
  RuntimeEndpoint endpoint{state->token_, state->port_};
  // Named, not built inside a co_await expression: g++ 12 destroys such temporaries twice.
  auto executor = co_await asio::this_coro::executor;
  auto serve = [&shell, endpoint](http::Connection& connection) {
    return serve_connection(connection, shell, endpoint);
  };
  auto server = http::Server::start(executor, serving, std::move(serve));
  if (!server) {
    state->set_bound("HTML 工作流 Runtime 启动失败: " + server.error().display());
    co_return;
  }
  state->set_bound(std::nullopt, std::move(*server));
}

// The token and the request are taken by value so they survive suspension. The token is checked
// here as well as in route, so the function does not depend on its caller for that.
runtime::Task<Result<WorkflowHtmlExecuteResponse>> execute_step(const platform::Shell& shell,
                                                                const RuntimeEndpoint& endpoint,
                                                                std::string header_token,
                                                                WorkflowHtmlExecuteRequest request) {
  if (!token_matches(header_token, endpoint.token))
    co_return fail(OrvaneError::security_violation("Runtime token 不匹配"));
  auto data_dir = shell.app_data_dir();
  if (!data_dir) co_return fail(OrvaneError::other("无法获取 HTML 工作流登记目录: " + data_dir.error()));
  std::optional<fs::path> registry_dir = *data_dir;
  auto prepared = prepare_step_execution(request.package_dir, request.package_token, request.step_id, registry_dir);
  if (!prepared) co_return fail(prepared.error());
  // Copies the ids and the step name now, because prepared is moved into the Python run on the
  // next line.
  WorkflowHtmlExecuteResponse response{prepared->manifest.id, prepared->step.id, prepared->step.user_name, nullptr, ""};
  auto output = co_await run_python_step(shell, std::move(*prepared), std::move(request.input));
  if (!output) co_return fail(output.error());
  response.output = std::move(*output);
  // Taken after the step has finished, so it marks the end of the run.
  response.executed_at = util::now_rfc3339_offset();
  co_return response;
}

// The page receives the address known at this moment. With a configured port of 0, that is the
// bound address only after set_bound has run.
Result<WorkflowHtmlPackageExportResult> WorkflowHtmlRuntimeState::export_package(
    const platform::Shell& shell, const WorkflowHtmlPackageExportRequest& request) const {
  auto data_dir = shell.app_data_dir();
  if (!data_dir) return fail(OrvaneError::other("无法获取 HTML 工作流目录: " + data_dir.error()));
  return export_package_to(*data_dir, request, token_, base_url());
}

runtime::Task<Result<void>> handle_http_request(http::Connection& connection, platform::Shell& shell,
                                                const RuntimeEndpoint& endpoint) {
  auto bytes = co_await read_http_request(connection);
  if (!bytes) co_return fail(bytes.error());
  auto request = ParsedHttpRequest::parse(*bytes);
  if (!request) co_return fail(request.error());
  // Reached only when a whole request has been read and parsed; a silent or malformed client has
  // already returned above.
  connection.prove();
  auto response = co_await route(*request, shell, endpoint);
  if (!response) co_return fail(response.error());
  if (auto ec = co_await connection.write(response->to_bytes()))
    co_return fail(OrvaneError::io(std::error_code(ec.value(), std::system_category()), "write"));
  co_return Result<void>{};
}

}  // namespace orvane::workflow_html_runtime

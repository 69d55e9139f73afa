/*
 * Runs a child process for one exchange of input and output. run_one_shot spawns it, then exchange
 * writes the input, drains both outputs and waits for the exit at the same time, so a child that
 * fills one pipe cannot block the others. A failure comes back as a value, and when several parts
 * fail the first in the order input, stdout, stderr, exit status is reported. The remaining
 * functions prepare the environment and check the text a bridge sends back.
 */
#include "agent_runtime/migration/bridge_process.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "util/file_read.hpp"
#include "util/utf8.hpp"

namespace orvane::agent_runtime::migration {

namespace {

constexpr std::string_view kSafeVariables[] = {"PATH",   "HOME",          "USERPROFILE", "TMPDIR",  "TEMP",
                                               "TMP",    "SYSTEMROOT",    "COMSPEC",     "PATHEXT", "LANG",
                                               "LC_ALL", "SSL_CERT_FILE", "SSL_CERT_DIR"};

BridgeFailure io_failure(OrvaneError error) { return {BridgeFault::Io, std::move(error)}; }

runtime::Task<BridgeResult<bool>> feed(std::shared_ptr<runtime::Child> child, std::string input) {
  auto written = co_await child->write_stdin(std::move(input));
  // Closed even after a failed write, so a child that reads to the end of its input is not left
  // waiting.
  child->close_stdin();
  if (!written) co_return std::unexpected(io_failure(written.error()));
  co_return true;
}

// An output over its cap ends the run: the group is killed, so the other
// pipe reaches its end and the exit comes at once.
runtime::Task<BridgeResult<std::string>> drain(std::shared_ptr<runtime::Child> child, runtime::OutputStream stream,
                                               std::size_t limit) {
  auto bytes = co_await read_bounded_bytes(*child, stream, limit);
  if (!bytes) child->kill();
  co_return bytes;
}

// Once the bridge has answered and exited, what it left running in its group
// would hold the pipes open until the deadline: the group goes, so the pipes
// reach their end with everything the bridge wrote.
runtime::Task<Result<runtime::ExitStatus>> exit_of(std::shared_ptr<runtime::Child> child) {
  auto status = co_await child->wait();
  (void)runtime::signal_process_group(child->pid(), SIGKILL);
  co_return status;
}

runtime::Task<BridgeResult<BridgeOutput>> exchange(std::shared_ptr<runtime::Child> child, std::string input) {
  using namespace runtime::asio::experimental::awaitable_operators;
  // `&&` cancels the other tasks only when one throws. A failure returned as a value lets them run
  // on, which is why drain has to kill the child itself to bring them to an end.
  auto [written, out, err, status] =
      co_await (feed(child, std::move(input)) && drain(child, runtime::OutputStream::Stdout, kStdoutLimit) &&
                drain(child, runtime::OutputStream::Stderr, kStderrLimit) && exit_of(child));
  if (!written) co_return std::unexpected(written.error());
  if (!out) co_return std::unexpected(out.error());
  if (!err) co_return std::unexpected(err.error());
  if (!status) co_return std::unexpected(io_failure(status.error()));
  co_return BridgeOutput{*status, std::move(*out), std::move(*err)};
}

}  // namespace

bool is_existing_directory(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

void copy_safe_environment(runtime::ChildSpec& spec) {
  for (auto name : kSafeVariables) {
    std::string key(name);
    // A variable that is not set here stays absent in the child instead of becoming empty; one
    // that is set replaces any value `spec` already had.
    if (const char* value = std::getenv(key.c_str())) spec.env.insert_or_assign(key, value);
  }
}

runtime::Task<BridgeResult<std::string>> read_bounded_bytes(runtime::Child& child, runtime::OutputStream stream,
                                                            std::size_t limit) {
  std::string bytes;
  while (true) {
    auto chunk = co_await child.read_some(stream);
    if (!chunk) co_return std::unexpected(io_failure(chunk.error()));
    // An empty chunk marks the end of the stream.
    if (chunk->empty()) co_return bytes;
    bytes.append(*chunk);
    // Exactly `limit` bytes still pass. One byte more is a fault, so an output is never handed
    // back cut short.
    if (bytes.size() > limit) co_return std::unexpected(BridgeFailure{BridgeFault::Protocol, std::nullopt});
  }
}

// GCC 12 misreports the sized delete of Asio's coroutine frames here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
runtime::Task<BridgeResult<BridgeOutput>> run_one_shot(runtime::ChildSpec spec, std::string input,
                                                       runtime::Duration timeout) {
  spec.stdin_mode = runtime::Stdio::Pipe;
  spec.stdout_mode = runtime::Stdio::Pipe;
  spec.stderr_mode = runtime::Stdio::Pipe;
  spec.kill_on_drop = true;
  auto spawned = runtime::Child::spawn(co_await runtime::asio::this_coro::executor, spec);
  if (!spawned) co_return std::unexpected(io_failure(spawned.error()));
  // Shared, because the tasks of exchange each hold the child in their own coroutine frame.
  auto child = std::make_shared<runtime::Child>(std::move(*spawned));
  auto done = co_await runtime::with_timeout(exchange(child, std::move(input)), timeout);
  if (!done) {
    // This wait lies outside the timeout and relies on the kill before it to end soon.
    child->kill();
    (void)co_await child->wait();
    co_return std::unexpected(BridgeFailure{BridgeFault::Timeout, std::nullopt});
  }
  // `done` wraps the result of exchange, so a failure found in time passes through here as well.
  co_return std::move(*done);
}
#pragma GCC diagnostic pop

std::string bounded_failure_code(std::string_view code, std::string_view fallback) {
  constexpr std::size_t kMaxChars = 80;
  std::string kept;
  for (char c : code) {
    // Counts the characters kept, not those read: "db: locked!" becomes "dblocked", and what is
    // dropped uses up none of the 80.
    if (kept.size() == kMaxChars) break;
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (allowed) kept.push_back(c);
  }
  return kept.empty() ? std::string(fallback) : kept;
}

std::optional<std::string_view> single_line(std::string_view bytes) {
  // The size test refuses a lone "\n", which would otherwise give an empty line.
  if (bytes.size() < 2 || bytes.back() != '\n' || !util::is_valid_utf8(bytes)) return std::nullopt;
  auto line = bytes.substr(0, bytes.size() - 1);
  // Refuses "{}\r\n" as well as two lines such as "{}\n{}\n".
  if (line.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  return line;
}

}  // namespace orvane::agent_runtime::migration

#include "agent_runtime/control_server.hpp"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cerrno>
#include <exception>
#include <mutex>

#include "agent_runtime/control_task.hpp"
#include "logging/logger.hpp"
#include "runtime/connection_cap.hpp"
#include "runtime/sockets.hpp"
#include "runtime/timer.hpp"
#include "util/uuid.hpp"

namespace orvane::agent_runtime::control_server {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "orvane::agent_runtime::control_server";
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunkBytes = 4096;

struct ControlServer::Listener {
  explicit Listener(asio::any_io_executor executor) : strand(asio::make_strand(executor)), acceptor(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::local::stream_protocol::acceptor acceptor;  // used only on `strand`
};

namespace {

OrvaneError os_error(int error, std::string context) {
  return OrvaneError::io(std::error_code(error, std::system_category()), std::move(context));
}

OrvaneError not_private() {
  return OrvaneError::security_violation("unix control socket directory must already be private (0700)");
}

// Makes a missing directory with mode 0700 in one step (true), or accepts an
// existing one only when it is a real directory of this user with mode 0700.
Result<bool> ensure_private_directory(const std::filesystem::path& dir) {
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) {
    if (errno != ENOENT) return fail(os_error(errno, dir.string()));
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return fail(OrvaneError::io(ec, dir.parent_path().string()));
    if (::mkdir(dir.c_str(), 0700) == 0) {
      // The file-mode mask may have taken bits away; nobody else can enter meanwhile.
      if (::chmod(dir.c_str(), 0700) != 0) return fail(os_error(errno, dir.string()));
      return true;
    }
    if (errno != EEXIST) return fail(os_error(errno, dir.string()));
    if (::lstat(dir.c_str(), &info) != 0) return fail(os_error(errno, dir.string()));
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 0777) != 0700) return fail(not_private());
  return false;
}

// One accepted connection. Its socket sits on a strand of its own, where its
// task runs, so that the accept loop can close it to make room.
struct Connection {
  Connection(Socket socket, Clock::time_point proof_by) : socket(std::move(socket)), proof_by(proof_by) {}
  Socket socket;
  const Clock::time_point proof_by;
};

void close(const std::shared_ptr<Connection>& connection) {
  asio::post(connection->socket.get_executor(), [connection] {
    boost::system::error_code ignored;
    connection->socket.shutdown(Socket::shutdown_both, ignored);
    connection->socket.close(ignored);
  });
}

// The open connections of one server, shared by its accept loop and the
// connection tasks, which may outlive the loop.
class Connections {
 public:
  explicit Connections(std::size_t limit) : cap_(limit), limit_(limit) {}

  // False when every place is held by a proven connection; the newcomer is
  // then to be dropped.
  bool admit(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex_);
    auto admission = cap_.admit(connection);
    if (admission.cap_reached)
      logging::warn(kTarget, "Agent 控制连接已达上限，最早未验证的连接让位", {{"limit", limit_}});
    if (admission.displaced) close(*admission.displaced);
    return admission.admitted;
  }

  void prove(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex_);
    cap_.prove(connection);
  }

  void forget(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex_);
    cap_.forget(connection);
  }

 private:
  std::mutex mutex_;
  runtime::ConnectionCap<std::shared_ptr<Connection>> cap_;
  const std::size_t limit_;
};

// The frame before the next line feed, with one trailing carriage return
// dropped; nothing when the stream ended or failed, the frame is too long, it
// did not end within the deadline from its first byte, or the connection has
// not proved itself by its proof deadline.
class FrameReader {
 public:
  FrameReader(Socket& socket, std::size_t max_frame_bytes, std::chrono::milliseconds deadline,
              Clock::time_point proof_by)
      : socket_(socket), max_(max_frame_bytes), deadline_(deadline), proof_by_(proof_by) {}

  // From now on only a begun frame has a deadline.
  void prove() { proof_by_.reset(); }

  runtime::Task<std::optional<std::string>> next() {
    for (;;) {
      auto lf = buffer_.find('\n', scanned_);
      if (lf != std::string::npos) {
        if (lf > max_) co_return std::nullopt;
        std::string line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        scanned_ = 0;
        begun_ = Clock::now();  // the next frame, if its bytes came along
        if (line.ends_with('\r')) line.pop_back();
        co_return line;
      }
      if (buffer_.size() > max_) co_return std::nullopt;
      scanned_ = buffer_.size();
      std::array<char, kReadChunkBytes> chunk;
      std::pair<boost::system::error_code, std::size_t> read;
      const bool fresh = buffer_.empty();
      std::optional<Clock::time_point> until = proof_by_;
      if (!fresh) until = std::min(until.value_or(Clock::time_point::max()), begun_ + deadline_);
      if (!until) {
        read = co_await read_some(chunk);
      } else {
        const auto left = *until - Clock::now();
        if (left <= Clock::duration::zero()) co_return std::nullopt;
        auto reading = runtime::with_timeout(read_some(chunk), left);
        auto timed = co_await std::move(reading);
        if (!timed) co_return std::nullopt;
        read = *timed;
      }
      if (fresh) begun_ = Clock::now();
      // End of stream, with or without a partial frame, or a read error.
      if (read.first) co_return std::nullopt;
      buffer_.append(chunk.data(), read.second);
    }
  }

 private:
  runtime::Task<std::pair<boost::system::error_code, std::size_t>> read_some(std::array<char, kReadChunkBytes>& chunk) {
    auto [error, n] = co_await socket_.async_read_some(asio::buffer(chunk), kAsTuple);
    co_return std::pair{error, n};
  }

  Socket& socket_;
  std::size_t max_;
  std::chrono::milliseconds deadline_;
  std::optional<Clock::time_point> proof_by_;  // until the connection has proved itself
  std::string buffer_;
  std::size_t scanned_ = 0;
  Clock::time_point begun_{};  // when the frame in the buffer began
};

runtime::Task<void> serve_connection(std::shared_ptr<Connection> connection, std::shared_ptr<Connections> connections,
                                     std::shared_ptr<ControlState> state) {
  const std::string owner = util::new_uuid_v4();
  struct Ending {
    ControlState& state;
    const std::string& owner;
    Connections& connections;
    const std::shared_ptr<Connection>& connection;
    ~Ending() {
      release_owner_credential_leases(state, owner);
      connections.forget(connection);
    }
  } ending{*state, owner, *connections, connection};

  Socket& socket = connection->socket;
  const std::size_t max = state->config.max_frame_bytes;
  FrameReader frames(socket, max, state->config.frame_deadline, connection->proof_by);
  bool proved = false;
  while (auto line = co_await frames.next()) {
    if (line->empty()) continue;
    auto request = parse_control_request(*line);
    ControlResponse response = failure("", kInvalidRequest);
    if (request) {
      // Before the method runs: a long call must not lose its place meanwhile.
      if (!proved && !entry_refusal(*state, *request)) {
        proved = true;
        frames.prove();
        connections->prove(connection);
      }
      response = co_await dispatch_request_for_owner(state, std::move(*request), owner);
    }
    std::string text = to_line(response);
    if (text.size() > max) co_return;
    text += '\n';
    auto [error, written] = co_await asio::async_write(socket, asio::buffer(text), kAsTuple);
    if (error) co_return;
  }
}

runtime::Task<void> accept_loop(std::shared_ptr<ControlServer::Listener> listener, std::filesystem::path socket_path,
                                bool made_directory, std::shared_ptr<ControlState> state,
                                asio::any_io_executor executor) {
  auto connections = std::make_shared<Connections>(state->config.max_connections);
  for (;;) {
    auto [error, socket] = co_await runtime::accept_socket(listener->acceptor, asio::make_strand(executor));
    if (error) break;  // closed by the stop signal, or a failure: no retry
    auto connection = std::make_shared<Connection>(std::move(socket), Clock::now() + state->config.proof_deadline);
    if (!connections->admit(connection)) continue;  // dropping it closes the socket
    auto strand = connection->socket.get_executor();
    asio::co_spawn(strand, serve_connection(std::move(connection), connections, state), asio::detached);
  }
  std::error_code ignored;
  std::filesystem::remove(socket_path, ignored);
  // A folder made for this socket goes with it (only while empty).
  if (made_directory) std::filesystem::remove(socket_path.parent_path(), ignored);
  boost::system::error_code closed;
  listener->acceptor.close(closed);
}

Result<void> listen_at(ControlServer::Listener& listener, const std::filesystem::path& socket_path) {
  if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) return fail(os_error(errno, socket_path.string()));
  boost::system::error_code ec;
  if (socket_path.native().size() >= sizeof(sockaddr_un::sun_path))
    return fail(os_error(ENAMETOOLONG, socket_path.string()));
  asio::local::stream_protocol::endpoint endpoint(socket_path.native());
  if (ec = runtime::listen_at(listener.acceptor, endpoint); ec) {
    return fail(OrvaneError::io(std::error_code(ec.value(), std::system_category()), socket_path.string()));
  }
  if (::chmod(socket_path.c_str(), 0600) != 0) {
    int error = errno;
    listener.acceptor.close(ec);
    return fail(os_error(error, socket_path.string()));
  }
  return {};
}

}  // namespace

runtime::Task<Result<ControlServer>> ControlServer::start(ControlServerConfig config,
                                                          ControlServerDependencies dependencies) {
  if (auto valid = config.validate(); !valid) co_return fail(valid.error());
  auto state = std::make_shared<ControlState>();
  state->config = std::move(config);
  state->dependencies = std::move(dependencies);
  state->browser_lock = global_browser_lock();

  const std::filesystem::path socket_path = state->config.endpoint.path;
  const auto parent = socket_path.parent_path();
  if (parent.empty() || socket_path.filename().empty())
    co_return fail(OrvaneError::validation("unix control socket requires a parent directory"));
  auto made_directory = ensure_private_directory(parent);
  if (!made_directory) co_return fail(made_directory.error());

  auto executor = co_await asio::this_coro::executor;
  auto listener = std::make_shared<Listener>(executor);
  if (auto listening = listen_at(*listener, socket_path); !listening) co_return fail(listening.error());

  auto [done, accept_done] = AcceptDone::create();
  asio::co_spawn(listener->strand, accept_loop(listener, socket_path, *made_directory, state, executor),
                 [done = std::move(done)](std::exception_ptr error) mutable {
                   if (!error) {
                     done.send(Result<void>{});
                     return;
                   }
                   done.send(fail(OrvaneError::internal("control server task failed: " + task_failure_text(error))));
                 });
  co_return ControlServer(std::move(state), socket_path, std::move(listener), std::move(accept_done));
}

ControlServer::ControlServer(std::shared_ptr<ControlState> state, std::filesystem::path socket_path,
                             std::shared_ptr<Listener> listener, AcceptDone::Receiver accept_done)
    : state_(std::move(state)),
      socket_path_(std::move(socket_path)),
      listener_(std::move(listener)),
      accept_done_(std::move(accept_done)) {}

ControlServer& ControlServer::operator=(ControlServer&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
    socket_path_ = std::move(other.socket_path_);
    listener_ = std::move(other.listener_);
    accept_done_ = std::move(other.accept_done_);
  }
  return *this;
}

ControlServer::~ControlServer() { stop(); }

void ControlServer::release_all_credential_leases() {
  if (state_) control_server::release_all_credential_leases(*state_);
}

void ControlServer::stop() {
  release_all_credential_leases();
  if (auto listener = std::exchange(listener_, nullptr)) {
    asio::post(listener->strand, [listener] {
      boost::system::error_code ignored;
      listener->acceptor.close(ignored);
    });
  }
}

runtime::Task<Result<void>> ControlServer::shutdown() {
  stop();
  auto done = std::exchange(accept_done_, std::nullopt);
  if (!done) co_return Result<void>{};
  auto ended = co_await done->receive();
  if (!ended) co_return fail(OrvaneError::internal("control server task failed: the task was dropped"));
  co_return std::move(*ended);
}

}  // namespace orvane::agent_runtime::control_server

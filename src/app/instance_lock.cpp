#include "app/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <string>

#include "logging/logger.hpp"
#include "runtime/sockets.hpp"
#include "util/file_write.hpp"
#include "util/system_error.hpp"

namespace orvane::app::instance_lock {

namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kReopenDeadline{1};

// Reads one request line within the deadline, then closes the connection.
asio::awaitable<void> serve_reopen(local::socket socket, std::function<void()> on_reopen) {
  asio::steady_timer deadline(socket.get_executor(), kReopenDeadline);
  deadline.async_wait([&socket](boost::system::error_code ec) {
    boost::system::error_code ignored;
    if (!ec) socket.close(ignored);
  });
  asio::streambuf line(64);
  auto [rec, n] = co_await asio::async_read_until(socket, line, '\n', kNoThrow);
  deadline.cancel();
  if (!rec && n > 0) {
    std::string text(asio::buffers_begin(line.data()), asio::buffers_begin(line.data()) + n);
    if (text == "reopen\n") on_reopen();
  }
}

std::error_code write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::last_system_error();
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

bool is_desktop_instance_lock_conflict(const std::error_code& error) {
  return error == std::errc::operation_would_block || error == std::errc::resource_unavailable_try_again;
}

InstanceLock::~InstanceLock() {
  if (listening_) ::unlink((dir_ / kReopenSocketName).c_str());
  ::close(fd_);
}

std::expected<std::unique_ptr<InstanceLock>, std::error_code> InstanceLock::acquire(
    const std::filesystem::path& lock_file) {
  auto dir = lock_file.parent_path();
  if (auto ec = util::create_private_directories(dir)) return std::unexpected(ec);
  // A folder made earlier with wider modes becomes private too.
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(util::last_system_error());
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(util::last_system_error());
  auto fail = [fd](std::error_code ec) {
    ::close(fd);
    return std::unexpected(ec);
  };
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(util::last_system_error());
  if (::ftruncate(fd, 0) != 0) return fail(util::last_system_error());
  if (auto ec = write_all(fd, "pid=" + std::to_string(::getpid()) + "\n")) return fail(ec);
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd, dir));
}

void InstanceLock::listen_for_reopen(asio::io_context& io, std::function<void()> on_reopen) {
  auto path = dir_ / kReopenSocketName;
  if (path.native().size() >= sizeof(sockaddr_un::sun_path)) return;
  // Holding the lock, any socket left there belongs to an instance that is gone.
  ::unlink(path.c_str());
  // Owned by the accept task alone, so it is destroyed with the io context.
  auto acceptor = std::make_shared<local::acceptor>(io);
  // The system's largest backlog: launches at once wait their turn instead of
  // being refused. The folder is private already; the socket becomes so too.
  boost::system::error_code ec = runtime::listen_at(*acceptor, local::endpoint(path.native()));
  if (!ec) ::chmod(path.c_str(), 0600);
  if (ec) {
    logging::warn("orvane", "重开请求通道不可用", {{"error", ec.message()}});
    return;
  }
  listening_ = true;
  asio::co_spawn(
      io,
      [acceptor, on_reopen = std::move(on_reopen)]() -> asio::awaitable<void> {
        for (;;) {
          // Each connection on its own strand, so a silent one holds up nobody
          // else and its deadline never races its read.
          asio::any_io_executor strand = asio::make_strand(acceptor->get_executor());
          auto [aec, socket] = co_await runtime::accept_socket(*acceptor, strand);
          if (aec) co_return;
          asio::co_spawn(strand, serve_reopen(std::move(socket), on_reopen), asio::detached);
        }
      },
      asio::detached);
}

void request_reopen(const std::filesystem::path& dir) {
  asio::io_context io;
  local::socket socket(io);
  if (runtime::open_socket(socket, local())) return;
  // A running instance that does not take the request in time is left alone.
  socket.async_connect(local::endpoint((dir / kReopenSocketName).native()), [&](boost::system::error_code ec) {
    if (!ec) asio::async_write(socket, asio::buffer(std::string_view("reopen\n")), [](auto, auto) {});
  });
  io.run_for(kReopenDeadline);
}

}  // namespace orvane::app::instance_lock

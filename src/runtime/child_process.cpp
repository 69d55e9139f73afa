// posix_spawn-based children: see child_process.hpp for the guarantees. All
// bookkeeping that a deadline, kill() and the reaper share sits behind one
// mutex, so the group is only signalled while the leader is still unreaped.
#include "runtime/child_process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

extern char** environ;

namespace orvane::runtime {

namespace {

using asio::posix::stream_descriptor;
// Completions come back as a tuple led by the error code, so an I/O error is a value to test and
// not an exception.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 64 * 1024;
// Only when pidfds are unavailable: how often the reaper looks for the exit.
constexpr auto kReapPollInterval = std::chrono::milliseconds(20);

std::error_code errno_code(int err = errno) { return {err, std::system_category()}; }

struct LineBuffer {
  std::string bytes;
  std::size_t scanned = 0;  // prefix already known to hold no '\n'
};

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Later steps win: the parent's variables less env_remove, then spec.env, then the owner variable,
// which a spec therefore cannot override. A name both removed and set in spec.env ends up set.
Result<std::vector<std::string>> build_environment(const ChildSpec& spec) {
  std::map<std::string, std::string> vars;
  if (!spec.clear_env) {
    for (char** entry = environ; entry && *entry; ++entry) {
      std::string_view kv(*entry);
      // Split at the first '=', so "A=b=c" is A with the value "b=c"; an entry without a name is
      // skipped.
      auto eq = kv.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      vars.insert_or_assign(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    for (const auto& name : spec.env_remove) vars.erase(name);
  }
  for (const auto& [name, value] : spec.env) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value))
      return fail(OrvaneError::invalid_input("环境变量名或值无效: " + name));
    vars.insert_or_assign(name, value);
  }
  vars.insert_or_assign(std::string(kOwnerVariable), own_process_identity());
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// The regular-file test matters because a directory with search permission also passes X_OK.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Searches the PATH the child will get, then the parent's if the child has none, then a fixed
// list. A name with a slash is returned untouched, so a relative one is looked up from the child's
// working directory.
Result<std::string> resolve_program(const std::string& program, const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return program;
  std::string search;
  bool found = false;
  for (const auto& kv : env) {
    if (kv.starts_with("PATH=")) {
      search = kv.substr(5);
      found = true;
      break;
    }
  }
  if (!found) {
    const char* parent = std::getenv("PATH");
    search = parent ? parent : "/usr/local/bin:/usr/bin:/bin";
  }
  std::string_view rest(search);
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty PATH element means the current directory: "/bin::/opt" tries /bin, then ".", then
    // /opt.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    // Absolute, since the child may start in another working directory.
    if (is_executable_file(candidate)) return std::filesystem::absolute(candidate).string();
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return fail(OrvaneError::io(errno_code(ENOENT), "启动子进程 " + program));
}

// Writes to a child whose input end closed must fail with EPIPE, not end us.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Holds all that a spawn needs until it is done, so every early return in spawn() cleans up. The
// child's pipe ends are closed here after a successful spawn too: while the parent kept a write
// end open, reading that pipe would never reach EOF.
class SpawnResources {
 public:
  SpawnResources() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnResources() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    for (int fd : child_ends)
      if (fd >= 0) ::close(fd);
    for (int fd : parent_ends)
      if (fd >= 0) ::close(fd);
  }
  SpawnResources(const SpawnResources&) = delete;
  SpawnResources& operator=(const SpawnResources&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int child_ends[3] = {-1, -1, -1};
  int parent_ends[3] = {-1, -1, -1};
};

// Sets up standard descriptor `target` (0, 1 or 2) of the child.
Result<void> plan_stdio(SpawnResources& res, int target, Stdio mode) {
  int err = 0;
  switch (mode) {
    case Stdio::Inherit:
      return {};
    case Stdio::Null:
      err = posix_spawn_file_actions_addopen(&res.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
      break;
    case Stdio::Pipe: {
      int fds[2];
      // Close-on-exec on both ends: no other child may inherit them, or EOF
      // would never arrive. dup2 onto 0/1/2 clears the flag for this child.
      if (::pipe2(fds, O_CLOEXEC) != 0) return fail(OrvaneError::io(errno_code(), "创建管道"));
      bool child_reads = target == 0;
      res.child_ends[target] = child_reads ? fds[0] : fds[1];
      res.parent_ends[target] = child_reads ? fds[1] : fds[0];
      err = posix_spawn_file_actions_adddup2(&res.actions, res.child_ends[target], target);
      break;
    }
  }
  if (err != 0) return fail(OrvaneError::io(errno_code(err), "准备子进程标准流"));
  return {};
}

// The fields of /proc/<pid>/stat after the process's name (field 3 first):
// the name in parentheses may hold blanks and parentheses, so they count
// from the last ')'.
std::optional<std::vector<std::string>> stat_fields(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream words(stat.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string word; words >> word;) fields.push_back(std::move(word));
  return fields;
}

// Field 3 is at index 0, so field 22 is at index 19. Fields 1 and 2 are not in the vector, and
// asking for them would wrap around.
constexpr std::size_t field_index(int field) { return static_cast<std::size_t>(field - 3); }

// What a look at a running process shows of its progress: its state letter
// and the sum of its page faults and processor ticks (fields 10 to 17), its
// reaped children's included.
struct Progress {
  char state = '?';
  std::uint64_t work = 0;
};

std::optional<Progress> progress_of(pid_t pid) {
  auto fields = stat_fields(pid);
  if (!fields || fields->size() <= field_index(17) || (*fields)[0].empty()) return std::nullopt;
  Progress progress{(*fields)[0][0], 0};
  for (int field = 10; field <= 17; ++field) progress.work += std::strtoull((*fields)[field_index(field)].c_str(), nullptr, 10);
  return progress;
}

}  // namespace

// Pid and start time (field 22) together, so a later process that gets the same pid has another
// identity. Empty when the process is gone or its stat line is too short.
std::optional<std::string> process_identity(int pid) {
  auto fields = stat_fields(pid);
  if (!fields || fields->size() <= field_index(22)) return std::nullopt;
  return std::to_string(pid) + ":" + (*fields)[field_index(22)];
}

const std::string& own_process_identity() {
  static const std::string identity = process_identity(::getpid()).value_or(std::to_string(::getpid()) + ":0");
  return identity;
}

// Shared by the Child, a running reap() and, weakly, the deadline handler. It has no destructor
// that ends the process: ~Child has to kill it or start a reaper before it lets go.
struct Child::State {
  explicit State(asio::any_io_executor ex) : executor(ex), deadline_timer(ex) {}

  asio::any_io_executor executor;
  pid_t pid = -1;
  bool kill_on_drop = true;
  std::optional<stream_descriptor> pidfd;  // absent where pidfd_open is unavailable
  std::optional<stream_descriptor> in, out, err;
  LineBuffer out_buf, err_buf;
  asio::steady_timer deadline_timer;
  std::chrono::steady_clock::duration deadline_period{};
  // How many more times an expired deadline may start another period because the child is still
  // progressing.
  int stretches_left = 0;
  // Total at the last look by the deadline handler or making_progress(). It starts at 0, so the
  // first look counts all work since the spawn.
  std::uint64_t work_seen = 0;

  std::mutex mutex;  // guards what follows
  // Once true, the pid may belong to another process and must not be signalled or waited for
  // again.
  bool reaped = false;
  bool timed_out = false;
  ExitStatus status;
  std::error_code reap_error;

  // Caller holds the mutex. The leader is signalled too, in case it moved
  // itself to another group; while it is unreaped its pid cannot be reused.
  void kill_group_locked() {
    if (reaped) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }

  // Caller holds the mutex. True once the child is reaped (or cannot be).
  bool try_reap_locked(int options) {
    if (reaped) return true;
    // Zeroed because waitid() with WNOHANG also returns 0 while the child runs, and si_pid staying
    // 0 is what tells the two cases apart.
    siginfo_t info{};
    int rc;
    do rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | options);
    while (rc != 0 && errno == EINTR);
    // A failed wait counts as reaped as well: the loops in reap() end, and wait() and try_wait()
    // report reap_error instead of a status.
    if (rc != 0) {
      reap_error = errno_code();
    } else if (info.si_pid != pid) {
      return false;  // WNOHANG and still running
    } else if (info.si_code == CLD_EXITED) {
      status.code = info.si_status;
    } else {
      // The other endings WEXITED reports are deaths by signal, with or without a core dump;
      // si_status is then the signal number.
      status.signal = info.si_status;
    }
    status.timed_out = timed_out;
    reaped = true;
    // A handler that was already due when this ran still takes the mutex, sees `reaped` and does
    // nothing.
    deadline_timer.cancel();
    return true;
  }
};

namespace {

// Returns once the child is reaped, by whichever caller. It waits on the pidfd and falls back to
// polling when there is none or waiting on it fails. The shared pointer lets it outlive the Child.
Task<void> reap(std::shared_ptr<Child::State> state) {
  {
    std::lock_guard lock(state->mutex);
    if (state->reaped) co_return;
  }
  // Readiness is only a hint: the reactor can report a descriptor ready that
  // is not (a stale event of a closed descriptor whose number came back), and
  // a blocking reap of a live child would stall this thread, and with it
  // whatever the child waits for, for ever.
  while (state->pidfd) {
    auto [ec] = co_await state->pidfd->async_wait(stream_descriptor::wait_read, kAsTuple);
    if (ec) break;
    std::lock_guard lock(state->mutex);
    if (state->try_reap_locked(WNOHANG)) co_return;
  }
  asio::steady_timer poll(state->executor);
  while (true) {
    {
      std::lock_guard lock(state->mutex);
      if (state->try_reap_locked(WNOHANG)) co_return;
    }
    poll.expires_after(kReapPollInterval);
    co_await poll.async_wait(kAsTuple);
  }
}

// A child that runs, waits for the processor or the disk, or did work since
// the last look is not hung.
bool progressing(Child::State& s) {
  auto progress = progress_of(s.pid);
  if (!progress) return false;
  // Compares with the previous look and replaces it, so callers hold the mutex. With 500 seen
  // before and 500 now, a sleeping child ('S') is not progressing, while a running one ('R') is.
  const bool worked = progress->work != s.work_seen;
  s.work_seen = progress->work;
  return worked || progress->state == 'R' || progress->state == 'D';
}

// Each expiry either starts another full period or kills the group. With a 10 s period and 2
// stretches left, a child progressing at every look is killed after about 30 s; one that shows no
// progress at an expiry is killed there.
void arm_deadline(const std::shared_ptr<Child::State>& state) {
  state->deadline_timer.expires_after(state->deadline_period);
  // Weak, since the state owns the timer: a shared pointer in the handler would keep the state
  // alive until the timer fired.
  state->deadline_timer.async_wait([weak = std::weak_ptr<Child::State>(state)](const boost::system::error_code& ec) {
    if (ec) return;
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(s->mutex);
    if (s->reaped) return;
    if (s->stretches_left > 0 && progressing(*s)) {
      --s->stretches_left;
      arm_deadline(s);
      return;
    }
    // Set before the kill, under the same mutex, so whoever reaps the child copies it into the
    // status.
    s->timed_out = true;
    s->kill_group_locked();
  });
}

// Appends up to one chunk to the buffer; 0 means end of output. The pending read writes straight
// into buf.bytes, so nothing else may touch that buffer, nor a second read start on the stream,
// until it completes.
Task<Result<std::size_t>> read_more(stream_descriptor& pipe, LineBuffer& buf) {
  std::size_t old = buf.bytes.size();
  buf.bytes.resize(old + kReadChunk);
  auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf.bytes.data() + old, kReadChunk), kAsTuple);
  // Cuts the unused room off again. This comes before the error checks so that a failed read
  // leaves no filler bytes behind.
  buf.bytes.resize(old + n);
  if (ec == asio::error::eof) co_return 0;
  if (ec) co_return fail(OrvaneError::io(ec, "读取子进程输出"));
  co_return n;
}

}  // namespace

// Checks and prepares everything first. Once posix_spawn() has succeeded no step returns a
// failure, so a started process is handed to the caller as a Child.
Result<Child> Child::spawn(asio::any_io_executor executor, const ChildSpec& spec) {
  if (spec.program.empty() || has_nul(spec.program)) return fail(OrvaneError::invalid_input("子进程程序为空或无效"));
  // Arguments are passed as C strings, so one with a NUL inside would arrive cut short.
  for (const auto& arg : spec.args)
    if (has_nul(arg)) return fail(OrvaneError::invalid_input("子进程参数含有 NUL 字符"));

  auto env = build_environment(spec);
  if (!env) return fail(env.error());
  auto path = resolve_program(spec.program, *env);
  if (!path) return fail(path.error());

  SpawnResources res;
  const Stdio modes[3] = {spec.stdin_mode, spec.stdout_mode, spec.stderr_mode};
  for (int target = 0; target < 3; ++target)
    if (auto planned = plan_stdio(res, target, modes[target]); !planned) return fail(planned.error());
  if (spec.stdin_mode == Stdio::Pipe) ignore_sigpipe_once();

  // File actions run in the child in the order added, before the program is executed. The parent's
  // own working directory stays as it is.
  if (spec.cwd) {
    if (int err = posix_spawn_file_actions_addchdir_np(&res.actions, spec.cwd->c_str()); err != 0)
      return fail(OrvaneError::io(errno_code(err), "设置子进程工作目录"));
  }

  // Only the three standard streams, even of a descriptor some library opened
  // without close-on-exec: a child holding a copy keeps it open.
  if (int err = posix_spawn_file_actions_addclosefrom_np(&res.actions, 3); err != 0)
    return fail(OrvaneError::io(errno_code(err), "设置子进程文件描述符"));

  // Own process group; clean signal state whatever the parent blocks or ignores.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Each setter below takes effect only if its flag is set here.
  posix_spawnattr_setflags(&res.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group numbered like the child's pid, which is why kill(-pid) reaches the
  // child and the descendants that stay in its group.
  posix_spawnattr_setpgroup(&res.attr, 0);
  posix_spawnattr_setsigmask(&res.attr, &none);
  posix_spawnattr_setsigdefault(&res.attr, &all);

  std::vector<char*> argv;
  // The child sees the name as the spec wrote it; the resolved path only selects the file to run.
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& arg : spec.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // Points into the strings of `env`, which must stay unchanged until posix_spawn() returns.
  for (auto& kv : *env) envp.push_back(kv.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  if (int err = ::posix_spawn(&pid, path->c_str(), &res.actions, &res.attr, argv.data(), envp.data()); err != 0)
    return fail(OrvaneError::io(errno_code(err), "启动子进程 " + spec.program));

  auto state = std::make_shared<State>(executor);
  state->pid = pid;
  state->kill_on_drop = spec.kill_on_drop;
  // Through syscall(): glibc 2.36 declares pidfd_open without C linkage.
  if (int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); fd >= 0) state->pidfd.emplace(executor, fd);
  std::optional<stream_descriptor>* ends[3] = {&state->in, &state->out, &state->err};
  for (int target = 0; target < 3; ++target) {
    if (res.parent_ends[target] < 0) continue;
    ends[target]->emplace(executor, res.parent_ends[target]);
    // The stream descriptor owns the number now; leaving it in `res` would close it a second time.
    res.parent_ends[target] = -1;
  }

  // Comes after the pid is stored, because the handler kills by pid.
  if (spec.deadline) {
    state->deadline_period = *spec.deadline;
    state->stretches_left = spec.deadline_stretches ? kDeadlineStretches : 0;
    arm_deadline(state);
  }
  return Child(std::move(state));
}

Child::Child(std::shared_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // Gives the old child to a local whose destructor kills it or leaves it to a reaper.
    // Overwriting state_ alone would leave the process running with nobody to reap it.
    Child dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

// A moved-from Child has no state and nothing to do. Otherwise the pipes close first, then the
// child is killed and reaped on the spot, or, without kill_on_drop, left running with a detached
// reap() that collects it so that it does not stay a zombie.
Child::~Child() {
  if (!state_) return;
  state_->in.reset();
  state_->out.reset();
  state_->err.reset();
  std::unique_lock lock(state_->mutex);
  if (state_->reaped) return;
  if (state_->kill_on_drop) {
    state_->kill_group_locked();
    state_->try_reap_locked(0);  // SIGKILL cannot be caught: this returns promptly
    return;
  }
  // reap() locks this mutex itself, so it has to be free by the time the coroutine starts.
  lock.unlock();
  asio::co_spawn(state_->executor, reap(state_), asio::detached);
}

int Child::pid() const { return state_->pid; }

asio::posix::stream_descriptor* Child::stdin_pipe() { return state_->in ? &*state_->in : nullptr; }
asio::posix::stream_descriptor* Child::stdout_pipe() { return state_->out ? &*state_->out : nullptr; }
asio::posix::stream_descriptor* Child::stderr_pipe() { return state_->err ? &*state_->err : nullptr; }

// Takes the bytes by value so that they live in the coroutine frame until the whole write is done.
Task<Result<void>> Child::write_stdin(std::string bytes) {
  if (!state_->in) co_return fail(OrvaneError::io(errno_code(EBADF), "子进程标准输入未接管道"));
  auto [ec, n] = co_await asio::async_write(*state_->in, asio::buffer(bytes), kAsTuple);
  if (ec) co_return fail(OrvaneError::io(ec, "写入子进程标准输入"));
  co_return Result<void>{};
}

// The child reads EOF once it has taken what is still in the pipe. Later calls of write_stdin()
// fail with EBADF.
void Child::close_stdin() { state_->in.reset(); }

// Returns one line without its "\n" or "\r\n", or nullopt at the end of output. Bytes read past
// the line stay buffered for the next call.
Task<Result<std::optional<std::string>>> Child::read_line(OutputStream stream, std::size_t max_bytes) {
  auto& pipe = stream == OutputStream::Stdout ? state_->out : state_->err;
  auto& buf = stream == OutputStream::Stdout ? state_->out_buf : state_->err_buf;
  if (!pipe) co_return fail(OrvaneError::io(errno_code(EBADF), "子进程输出未接管道"));
  while (true) {
    auto newline = buf.bytes.find('\n', buf.scanned);
    if (newline != std::string::npos) {
      std::string line = buf.bytes.substr(0, newline);
      buf.bytes.erase(0, newline + 1);
      buf.scanned = 0;
      if (line.ends_with('\r')) line.pop_back();
      // The line has already left the buffer, so the next call goes on with the one after it.
      if (line.size() > max_bytes) co_return fail(OrvaneError::io(errno_code(EMSGSIZE), "子进程输出行过长"));
      co_return line;
    }
    // Saves searching the same bytes again: with "abc" buffered, scanned becomes 3, and after
    // "d\n" arrives the search starts at 3 and finds the newline at 4.
    buf.scanned = buf.bytes.size();
    // Bounds the buffer when no newline comes. The bytes stay in it, so further calls fail the
    // same way until read_some() takes them.
    if (buf.bytes.size() > max_bytes) co_return fail(OrvaneError::io(errno_code(EMSGSIZE), "子进程输出行过长"));
    auto n = co_await read_more(*pipe, buf);
    if (!n) co_return fail(n.error());
    if (*n == 0) {
      // Output that ends without a newline still yields its last piece as a line, a trailing '\r'
      // included; the call after that gets nullopt.
      if (buf.bytes.empty()) co_return std::nullopt;
      std::string last = std::move(buf.bytes);
      buf.bytes.clear();
      buf.scanned = 0;
      co_return last;
    }
  }
}

// Returns what read_line() left in the buffer before reading anew. An empty string means the end
// of output.
Task<Result<std::string>> Child::read_some(OutputStream stream) {
  auto& pipe = stream == OutputStream::Stdout ? state_->out : state_->err;
  auto& buf = stream == OutputStream::Stdout ? state_->out_buf : state_->err_buf;
  if (!pipe) co_return fail(OrvaneError::io(errno_code(EBADF), "子进程输出未接管道"));
  if (buf.bytes.empty()) {
    auto n = co_await read_more(*pipe, buf);
    if (!n) co_return fail(n.error());
  }
  std::string out = std::move(buf.bytes);
  buf.bytes.clear();
  buf.scanned = 0;
  co_return out;
}

// Bytes already buffered do not go with the descriptor, so take it before the first read_line().
// Afterwards reads of this stream through the Child fail with EBADF.
std::optional<stream_descriptor> Child::take_output(OutputStream stream) {
  auto& pipe = stream == OutputStream::Stdout ? state_->out : state_->err;
  return std::exchange(pipe, std::nullopt);
}

// Only sends the signal; wait() or try_wait() still has to collect the status. Does nothing once
// the child is reaped.
void Child::kill() {
  std::lock_guard lock(state_->mutex);
  state_->kill_group_locked();
}

bool Child::making_progress() {
  std::lock_guard lock(state_->mutex);
  return !state_->reaped && progressing(*state_);
}

// An empty optional means the child is still running. After the end, each call gives the same
// status or error again.
Result<std::optional<ExitStatus>> Child::try_wait() {
  std::lock_guard lock(state_->mutex);
  if (!state_->try_reap_locked(WNOHANG)) return std::optional<ExitStatus>{};
  if (state_->reap_error) return fail(OrvaneError::io(state_->reap_error, "查询子进程状态"));
  return std::optional<ExitStatus>(state_->status);
}

// Marks every descriptor from 3 up; they stay open and usable in this process until it executes
// another program.
Result<void> close_descriptors_on_exec() {
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0)
    return fail(OrvaneError::io(errno_code(), "设置文件描述符执行时关闭"));
  return {};
}

Result<bool> signal_process_group(int pgid, int signal) {
  // Negated, 0 would address the caller's own group and a negative number a single process.
  if (pgid <= 0) return fail(OrvaneError::io(errno_code(EINVAL), "进程组编号无效"));
  if (::kill(-pgid, signal) == 0) return true;
  // False tells the caller that no such group is left. With signal 0 the call only probes for one.
  if (errno == ESRCH) return false;
  return fail(OrvaneError::io(errno_code(), "向进程组发送信号"));
}

// May be called again after the end: reap() then returns at once and the stored result is given.
Task<Result<ExitStatus>> Child::wait() {
  co_await reap(state_);
  std::lock_guard lock(state_->mutex);
  if (state_->reap_error) co_return fail(OrvaneError::io(state_->reap_error, "等待子进程结束"));
  co_return state_->status;
}

namespace {

// Reads to the end even when the limit is reached, as a child writing to a full pipe would block
// and never exit.
Task<Result<void>> drain(Child& child, OutputStream stream, std::size_t max_bytes, std::string& text,
                         bool& truncated) {
  while (true) {
    auto chunk = co_await child.read_some(stream);
    if (!chunk) co_return fail(chunk.error());
    if (chunk->empty()) co_return Result<void>{};
    // Cannot wrap, since text never grows past max_bytes. With a limit of 10 and 8 bytes held, a
    // chunk of 5 adds 2 and sets truncated; a chunk of exactly 2 does not set it.
    std::size_t room = max_bytes - text.size();
    if (chunk->size() > room) truncated = true;
    text.append(*chunk, 0, std::min(room, chunk->size()));
  }
}

}  // namespace

// GCC 12 misreports the sized delete of Asio's coroutine frames here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {

// Closes the input even after a failed write, because a child that reads until EOF would otherwise
// keep waiting.
Task<Result<void>> feed(Child& child, std::optional<std::string> input) {
  if (!input) co_return Result<void>{};
  auto written = co_await child.write_stdin(std::move(*input));
  child.close_stdin();
  co_return written;
}

}  // namespace

// Writes the input and reads both outputs at the same time: done one after another, the child
// could block on a full pipe that nobody is reading yet. The spec's own stream modes, deadline and
// kill_on_drop are replaced.
Task<Result<CompletedProcess>> run_to_completion(ChildSpec spec, std::chrono::steady_clock::duration deadline,
                                                 std::size_t max_bytes, std::optional<std::string> input) {
  spec.stdin_mode = input ? Stdio::Pipe : Stdio::Null;
  spec.stdout_mode = Stdio::Pipe;
  spec.stderr_mode = Stdio::Pipe;
  spec.deadline = deadline;
  spec.kill_on_drop = true;
  auto child = Child::spawn(co_await asio::this_coro::executor, spec);
  if (!child) co_return fail(child.error());

  using namespace asio::experimental::awaitable_operators;
  CompletedProcess done;
  auto [in, out, err] =
      co_await (feed(*child, std::move(input)) &&
                drain(*child, OutputStream::Stdout, max_bytes, done.stdout_text, done.stdout_truncated) &&
                drain(*child, OutputStream::Stderr, max_bytes, done.stderr_text, done.stderr_truncated));
  // Failures arrive as values, not exceptions, so all three parts have finished by now. The first
  // failed one, in the order in, out, err, decides the error, and the child is ended before it is
  // returned.
  for (auto* part : {&in, &out, &err}) {
    if (*part) continue;
    child->kill();
    auto ended = co_await child->wait();
    // Input cut off by the deadline's kill is the deadline, not an I/O fault.
    if (ended && ended->timed_out) {
      // A timeout is a normal result: the caller gets the output collected so far and finds
      // timed_out in the status.
      done.status = *ended;
      co_return done;
    }
    co_return fail(part->error());
  }
  // Must follow the drains. Reaping the leader cancels the deadline and stops group kills, so a
  // descendant still holding an output pipe could then keep a drain waiting without limit.
  auto status = co_await child->wait();
  if (!status) co_return fail(status.error());
  done.status = *status;
  co_return done;
}
#pragma GCC diagnostic pop

}  // namespace orvane::runtime

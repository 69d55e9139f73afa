/*
 * Takes, keeps alive and gives up lock files that processes share. acquire_lease stamps a
 * temporary file and hard-links it to the lease name, and the success of that link decides who
 * holds the lease. The result owns a thread that renews the stamp until the lease is destroyed.
 * Device and inode numbers tell the owner's file from a successor's at the same path, and the
 * owner checks them under the takeover lock before it renews or removes anything.
 */
#include "skills/procedural/lease.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "chat/text.hpp"
#include "skills/procedural/files.hpp"
#include "skills/procedural/revision.hpp"
#include "util/system_error.hpp"
#include "util/uuid.hpp"

namespace orvane::skills::procedural {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBusy = "该 Skill 候选正在由另一任务处理。";

fs::path leases_dir(const fs::path& review_dir) { return review_dir / "leases"; }

// Held by everyone who judges, rewrites or removes an existing lease file.
class TakeoverLock {
 public:
  // Blocks until the current holder lets go; a signal during the wait only restarts it.
  explicit TakeoverLock(const fs::path& leases) {
    fd_ = ::open((leases / ".takeover.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~TakeoverLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  TakeoverLock(const TakeoverLock&) = delete;
  TakeoverLock& operator=(const TakeoverLock&) = delete;

 private:
  int fd_ = -1;
};

// The id becomes part of a file name, so dots and slashes are refused: "skill-7" passes, "../x"
// does not.
bool valid_lease_id(std::string_view id) {
  if (id.empty() || id.size() > 96) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// Unreadable or unparsable stamps count as 0, so such a lease is stale.
std::int64_t stamp_of(const fs::path& lease) {
  auto text = read_file(lease);
  if (!text) return 0;
  std::string_view digits = chat::trim(*text);
  // from_chars reads a minus sign but no plus sign, so "+123" needs this step to give 123.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text has to be a number: "17x" gives 0, not 17.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return 0;
  return value;
}

// The limit itself is still fresh: an age of 300000 ms is not stale, 300001 ms is. A stamp from
// the future gives a negative age and is not stale either.
bool is_stale(std::int64_t stamp, std::int64_t now) {
  std::int64_t age = 0;
  // A stamp close to the negative limit overflows the subtraction; it lies in the far past, so it
  // gets the greatest age.
  if (__builtin_sub_overflow(now, stamp, &age)) age = stamp < 0 ? std::numeric_limits<std::int64_t>::max() : 0;
  return age > kLeaseStaleMs;
}

std::string stamp_text() { return std::to_string(now_ms()); }

// After a takeover the path is the same but the inode differs. The comparison holds because the
// owner keeps its file open, and an inode number is not reused while a descriptor refers to it.
bool same_file(const fs::path& path, dev_t dev, ino_t ino) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

}  // namespace

// Lives behind a pointer so that its address stays the same when a CandidateLease is moved; the
// refresher thread works on that address.
struct CandidateLease::Held {
  fs::path path;
  fs::path leases;
  int fd = -1;
  // Set once the lease name is linked to our file, so a failed acquire leaves the other holder's
  // lease alone.
  bool owned = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::thread refresher;

  void refresh_until_stopped(std::chrono::milliseconds every) {
    std::unique_lock lock(mutex);
    // wait_for returns false on a timeout, which leads to one refresh, and true as soon as
    // stopping is set, which ends the loop without waiting out the interval.
    while (!wake.wait_for(lock, every, [this] { return stopping; })) {
      TakeoverLock takeover(leases);
      if (!same_file(path, dev, ino)) return;  // taken over while we stalled
      std::string stamp = stamp_text();
      // Writing in place keeps the inode that same_file compares. Offset 0 is given because the
      // first write moved the file position, and the truncation drops digits left over from a
      // longer text.
      if (::pwrite(fd, stamp.data(), stamp.size(), 0) == static_cast<ssize_t>(stamp.size()))
        (void)::ftruncate(fd, static_cast<off_t>(stamp.size()));
    }
  }

  ~Held() {
    {
      // The mutex is held just for the flag: the thread needs it again to leave its wait, so
      // joining under it would deadlock.
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    // The thread uses path and fd, so it must end before the file is removed and closed. It was
    // never started if the acquire failed.
    if (refresher.joinable()) refresher.join();
    if (owned) {
      TakeoverLock takeover(leases);
      if (same_file(path, dev, ino)) (void)::unlink(path.c_str());
    }
    if (fd >= 0) ::close(fd);
  }
};

CandidateLease::CandidateLease(std::unique_ptr<Held> held) : held_(std::move(held)) {}
CandidateLease::CandidateLease(CandidateLease&&) noexcept = default;
// The lease held before the assignment is released by it.
CandidateLease& CandidateLease::operator=(CandidateLease&&) noexcept = default;
CandidateLease::~CandidateLease() = default;
// Must not be called on a moved-from lease, whose pointer is null.
const fs::path& CandidateLease::path() const { return held_->path; }

Outcome<CandidateLease> acquire_lease(const fs::path& review_dir, std::string_view lease_id,
                                      std::chrono::milliseconds refresh_every) {
  if (!valid_lease_id(lease_id)) return failure("Skill lease ID 无效。");
  fs::path leases = leases_dir(review_dir);
  std::error_code ec;
  fs::create_directories(leases, ec);
  if (ec) return failure("创建审批 lease 目录失败: ", ec);

  auto held = std::make_unique<CandidateLease::Held>();
  held->path = leases / (std::string(lease_id) + ".lease");
  held->leases = leases;

  // The stamp is written before the lease name exists, so no reader ever
  // sees an empty lease and judges it stale.
  fs::path temporary = leases / (".tmp-" + util::new_uuid_v4());
  held->fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (held->fd < 0) return failure(std::string(kBusy));
  std::string stamp = stamp_text();
  struct stat st {};
  bool ready = ::write(held->fd, stamp.data(), stamp.size()) == static_cast<ssize_t>(stamp.size()) &&
               ::fstat(held->fd, &st) == 0;
  // Taken from the temporary file, yet valid for the lease path too, since a hard link shares the
  // inode.
  held->dev = st.st_dev;
  held->ino = st.st_ino;

  // link never replaces an existing name, so of several takers at once just one succeeds.
  bool linked = ready && ::link(temporary.c_str(), held->path.c_str()) == 0;
  std::optional<std::string> takeover_failure;
  if (ready && !linked && errno == EEXIST) {
    TakeoverLock takeover(leases);
    // Judged again under the lock: if another taker was faster, its fresh stamp is found here and
    // the answer is busy. A newcomer can still link its file right after the unlink; then our
    // second link fails and the answer is busy too.
    if (is_stale(stamp_of(held->path), now_ms())) {
      if (::unlink(held->path.c_str()) != 0 && errno != ENOENT)
        takeover_failure = "回收过期 lease 失败: " + util::last_system_error().message();
      else
        linked = ::link(temporary.c_str(), held->path.c_str()) == 0;
    }
  }
  (void)::unlink(temporary.c_str());
  if (!linked) return failure(takeover_failure.value_or(std::string(kBusy)));
  held->owned = true;
  CandidateLease::Held* raw = held.get();
  // Started last, when path, fd, dev and ino no longer change, so the thread can read them without
  // the mutex.
  held->refresher = std::thread([raw, refresh_every] { raw->refresh_until_stopped(refresh_every); });
  return CandidateLease(std::move(held));
}

Outcome<void> remove_stale_leases(const fs::path& review_dir) {
  fs::path leases = leases_dir(review_dir);
  std::error_code ec;
  fs::directory_iterator it(leases, ec), end;
  if (ec) return {};
  TakeoverLock takeover(leases);
  std::int64_t now = now_ms();
  for (; it != end; it.increment(ec)) {
    // Leaves the takeover lock file and the ".tmp-" files of running acquires alone.
    if (it->path().extension() != ".lease") continue;
    if (!is_stale(stamp_of(it->path()), now)) continue;
    if (::unlink(it->path().c_str()) != 0 && errno != ENOENT) return failure("回收过期 lease 失败: ", util::last_system_error());
  }
  if (ec) return failure("读取 Skill lease 失败: ", ec);
  return {};
}

}  // namespace orvane::skills::procedural

#include "util/uuid.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <system_error>

namespace orvane::util {

namespace {

// Bumped in a forked child, whose copies of the blocks below are its
// parent's: they are drawn again there, so a child never repeats its parent's ids.
std::atomic<unsigned> fork_generation{0};

// The OS entropy source read a block at a time: one system call per 32 ids
// rather than one per id. One block per thread, no locking.
struct RandomBlock {
  RandomBlock() {
    static const bool registered = [] {
      ::pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1); });
      return true;
    }();
    (void)registered;
  }
  std::array<unsigned char, 512> bytes{};
  std::size_t used = bytes.size();
  unsigned generation = 0;

  const unsigned char* take16() {
    const unsigned now = fork_generation.load(std::memory_order_relaxed);
    if (used == bytes.size() || generation != now) {
      for (std::size_t got = 0; got < bytes.size();) {
        const auto n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "getrandom");
        got += static_cast<std::size_t>(n);
      }
      used = 0;
      generation = now;
    }
    const auto* out = bytes.data() + used;
    used += 16;
    return out;
  }
};

}  // namespace

std::string new_uuid_v4() {
  thread_local RandomBlock block;
  std::array<unsigned char, 16> b;
  const auto* random = block.take16();
  std::copy(random, random + 16, b.begin());
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(36, '-');
  for (std::size_t i = 0, at = 0; i < b.size(); ++i) {
    if (at == 8 || at == 13 || at == 18 || at == 23) ++at;
    text[at++] = kHex[b[i] >> 4];
    text[at++] = kHex[b[i] & 0x0f];
  }
  return text;
}

bool is_uuid_v4(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  char variant = text[19];
  return text[14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

}  // namespace orvane::util

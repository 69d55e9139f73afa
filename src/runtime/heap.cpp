#include "runtime/heap.hpp"

#include <malloc.h>

#include <cstdlib>

namespace orvane::runtime::heap {

namespace {
// Large answers, files read whole and archives are mapped apart: with glibc's
// sliding threshold, one large block freed at start-up (the Node archive, say)
// raised it to 32 MiB, and every later large block split the heap for good.
constexpr int kMmapThreshold = 256 * 1024;
}  // namespace

void configure() {
  // One arena: with one per I/O thread, memory freed after a large answer
  // stays with the thread that had it. MALLOC_ARENA_MAX still rules.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 1);
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
}

void give_back() { malloc_trim(0); }

}  // namespace orvane::runtime::heap
